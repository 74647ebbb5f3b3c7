/*
 * Carries out the four pairing modes over CoAP. The local modes post straight to their resource,
 * while the password modes must authenticate the connection first and post only if that succeeds.
 * The prompt functions ask for what the caller did not supply and then hand over to the function
 * that talks to the device. All modes end in postPairing, whose result tells whether the device
 * created the user.
 */
#include "pairing.h"

#include "terminal_text.h"

#include <nlohmann/json.hpp>
#include <termios.h>
#include <unistd.h>

#include <iostream>

using velto::client::VeltoException;

namespace {

constexpr uint16_t kCreated = 201;
constexpr int kCbor = 60;

std::string promptWord(const char* prompt)
{
    // The prompt has no newline, so it is flushed explicitly before the read blocks.
    std::cout << prompt << std::flush;
    std::string word;
    std::cin >> word;
    return word;
}

// Like promptWord, but a terminal does not echo what is typed.
std::string promptSecret(const char* prompt)
{
    termios saved{};
    // Piped input has no echo to turn off. If the settings cannot be read, the terminal is left
    // alone, because there would be nothing to restore.
    bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Only echo is cleared, so line editing such as backspace keeps working while the secret
        // is typed.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string word = promptWord(prompt);
    if (terminal) {
        // Without this the user's shell would stay silent after the tool ends. The newline
        // replaces the one from Enter, which was not echoed.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cout << std::endl;
    }
    return word;
}

// A null username sends a request without payload; otherwise the payload is a CBOR map with the
// single key Username. Success is status 201 alone.
bool postPairing(std::shared_ptr<velto::client::Connection> connection, const std::string& path,
                 const std::string* username)
{
    auto coap = connection->createCoap("POST", path);
    if (username) {
        coap->setRequestPayload(kCbor, nlohmann::json::to_cbor(nlohmann::json({{"Username", *username}})));
    }
    coap->execute()->waitForResult();
    uint16_t status = coap->getResponseStatusCode();
    if (status == kCreated) {
        return true;
    }
    auto payload = coap->getResponsePayload();
    std::cout << "Could not pair with the device status: " << status << " "
              << printable(std::string(payload.begin(), payload.end())) << std::endl;
    return false;
}

// Turns the library's exception into a false result, so that callers can skip the pairing request.
// Other exception types pass through to the caller.
bool authenticate(velto::client::Connection& connection, const std::string& username, const std::string& password,
                  const char* failureText)
{
    try {
        connection.passwordAuthenticate(username, password)->waitForResult();
        return true;
    } catch (VeltoException& e) {
        std::cout << failureText << velto_client_error_get_message(e.getErrorCode()) << std::endl;
        return false;
    }
}

} // namespace

bool pairLocalInitial(std::shared_ptr<velto::client::Connection> connection)
{
    return postPairing(connection, "/iam/pairing/local-initial", nullptr);
}

bool pairLocalOpen(std::shared_ptr<velto::client::Connection> connection)
{
    std::cout << "The pairing needs a username, the username needs to be unique among the users registered in the "
                 "device."
              << std::endl;
    std::string username = promptWord("Username: ");
    return postPairing(connection, "/iam/pairing/local-open", &username);
}

bool promptPasswordInvite(std::shared_ptr<velto::client::Connection> connection, std::string username,
                          std::string password)
{
    // Values that came with a pairing string are used as they are, so a complete string needs no
    // typing in this mode.
    if (username.empty()) {
        std::cout << "Enter the username for the user in the device." << std::endl;
        username = promptWord("Username: ");
    }
    if (password.empty()) {
        std::cout << "Enter the password for the user: " << printable(username) << std::endl;
        password = promptSecret("Password: ");
    }
    return pairPasswordInvite(connection, username, password);
}

bool pairPasswordInvite(std::shared_ptr<velto::client::Connection> connection, const std::string& username,
                        const std::string& password)
{
    // The username is already given in the authentication, which is why the request below carries
    // none.
    if (!authenticate(*connection, username, password,
                      "Could not password authenticate with the device. Ensure you typed the correct password. The "
                      "error message is ")) {
        return false;
    }
    return postPairing(connection, "/iam/pairing/password-invite", nullptr);
}

bool promptPasswordOpen(std::shared_ptr<velto::client::Connection> connection, std::string password)
{
    std::cout << "Open Password Pairing requires a username. The username is a name you choose for the new user, "
                 "the username has to be unique among the registered users on the device."
              << std::endl;
    // The name is asked for even when the password is known, because this mode receives no
    // username from pairWithDevice.
    std::string username = promptWord("New Username: ");
    if (password.empty()) {
        password = promptSecret("Password: ");
    }
    return pairPasswordOpen(connection, username, password);
}

bool pairPasswordOpen(std::shared_ptr<velto::client::Connection> connection, const std::string& username,
                      const std::string& password)
{
    // The user does not exist yet, so authentication runs with an empty username and the chosen
    // name travels in the request payload.
    if (!authenticate(*connection, "", password,
                      "Could not password authenticate with device. Ensure you typed the correct password. The error "
                      "message is ")) {
        return false;
    }
    return postPairing(connection, "/iam/pairing/password-open", &username);
}
