// What the IAM commands print about users and answers.
#include "iam_commands.h"

#include "terminal_text.h"

#include <iostream>

namespace IAM {

// A named fingerprint is printed with its name in front, so ("ab12", "phone") gives " phone:ab12"
// and one without a name gives " ab12". The texts were decoded from the device's answer, so each
// passes through printable before it reaches the terminal.
void User::print() const
{
    std::cout << "Username: " << printable(Username) << ", Role: " << printable(Role) << ", SCT: " << printable(Sct)
              << ", Fingerprints:";
    for (const auto& [fingerprint, name] : Fingerprints) {
        std::cout << " ";
        if (!name.empty()) {
            std::cout << printable(name) << ":";
        }
        std::cout << printable(fingerprint);
    }
    // The line is ended here and not in the loop, so a user without fingerprints still gets a
    // complete line.
    std::cout << std::endl;
}

void printCoapStatus(const std::string& path, uint16_t status)
{
    std::cout << "The CoAP request to " << path << " returned response code: " << status << std::endl;
}

void printPrivilegesHint()
{
    std::cout << "This is potentially due to insufficient privileges," << std::endl
              << "check the IAM policies file if you are the owner of this device." << std::endl;
}

} // namespace IAM
