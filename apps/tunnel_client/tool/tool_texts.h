// Fixed texts of the tunnel client tool.
#pragma once

#include <string>

// Set as the application name of every connection to a bookmarked device.
inline constexpr const char* kToolAppName = "tunnel_client";

// Printed by --version and set as the application version of connections.
std::string toolVersion();
