// The long description printed after the option help of --help.
#pragma once

void printHelp();
