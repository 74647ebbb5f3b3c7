// The tool's home directory and the three file paths under it.
#pragma once

#include <string>

std::string defaultHomeDir();
// Creates the home directory and its config, state and keys folders.
bool makeHomeDirectories(const std::string& home);
// Sets the configuration, state and key paths under the home directory.
void setFilePaths(const std::string& home);
std::string configFilePath();
std::string stateFilePath();
std::string keyFilePath();
