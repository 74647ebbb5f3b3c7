// The username rule of the device, checked before a username is placed into
// a request path, where "/" or "?" would address another resource.
#pragma once

#include <string>

namespace IAM {

// Not empty and only a-z, 0-9, '-', '.' and '_'.
bool isValidUsername(const std::string& username);
std::string invalidUsernameMessage(const std::string& username);

} // namespace IAM
