/*
 * Checks usernames character by character against a fixed set and words the message for a refused
 * one.
 */
#include "iam_username.h"

#include "terminal_text.h"

namespace IAM {

bool isValidUsername(const std::string& username)
{
    if (username.empty()) {
        return false;
    }
    for (char c : username) {
        // Explicit ranges keep the test independent of the locale; "Anna" fails at its capital
        // letter.
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string invalidUsernameMessage(const std::string& username)
{
    // A refused name may hold control characters, hence printable.
    return "Invalid username \"" + printable(username) +
           "\": a username is made of the characters a-z, 0-9, '-', '.' and '_'.";
}

} // namespace IAM
