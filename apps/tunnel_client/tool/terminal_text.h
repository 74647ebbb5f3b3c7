// Text that comes from a device is shown with its control characters escaped,
// so that a device cannot move the cursor or rewrite the user's terminal.
#pragma once

#include <string>

// Bytes below 0x20 and 0x7F become \n, \r, \t, \e or \xNN; a backslash stays
// as it is. Everything else (UTF-8 included) is kept.
std::string printable(const std::string& text);
