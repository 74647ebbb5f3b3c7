#include "iam_commands.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace IAM {

std::string randomPassword(size_t length)
{
    static const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // The largest multiple of the alphabet's size below 256: bytes at or above
    // it are dropped so that every character is equally likely.
    const unsigned limit = 256 - 256 % alphabet.size();
    std::string password;
    password.reserve(length);
    unsigned char bytes[64];
    while (password.size() < length) {
        if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
            throw std::runtime_error("Cannot get random bytes for the password");
        }
        for (unsigned char b : bytes) {
            if (b < limit && password.size() < length) {
                password.push_back(alphabet[b % alphabet.size()]);
            }
        }
    }
    return password;
}

} // namespace IAM
