#pragma once
// The root certificate that the attach service's certificate must chain to:
// a build setting, read from a PEM file of the device tree at configure time.

extern const char VC_ATTACH_ROOT_CA[];
