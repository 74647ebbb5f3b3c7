// The tunnel client tool: parses the command line, prepares the home
// directory and runs exactly one command.

// Each --service occurrence is one entry; commas inside it are not separators.
#define CXXOPTS_VECTOR_DELIMITER '\0'
// The parser's use of std::regex trips a false maybe-uninitialized warning of
// g++ 12 inside the standard library's std::function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <functional>
#include <regex>
#include <cxxopts.hpp>
#pragma GCC diagnostic pop

#include "bookmarks.h"
#include "connect_device.h"
#include "help_text.h"
#include "home_dir.h"
#include "iam_commands.h"
#include "iam_requests.h"
#include "my_logger.h"
#include "pairing.h"
#include "services.h"
#include "tool_texts.h"
#include "tunnels.h"

#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using velto::client::Connection;
using velto::client::Context;

// The device commands in the order in which they win over each other.
const char* const kDeviceCommands[] = {
    "services", "service", "users", "roles", "set-role", "delete-user", "get-user", "get-me",
    "create-user", "configure-open-pairing", "set-friendly-name", "get-device-info",
};

// The option groups in the order in which the help shows them (the parser
// itself would sort them by name).
const std::vector<std::string> kOptionGroups = {
    "General", "Bookmarks", "Pairing", "IAM", "TCP Tunnelling", "UDP Tunnelling (EXPERIMENTAL)",
};

// The levels the client library knows.
const char* const kLogLevels[] = {"error", "warn", "info", "debug", "trace"};

std::string optionHelp(const cxxopts::Options& options)
{
    return options.help(kOptionGroups);
}

// Only a command line the tool cannot take is reported this way, with the
// option help after it.
int optionError(const cxxopts::Options& options, const std::string& message)
{
    // The message goes to stderr and the help to stdout. The returned 1 is meant to be used
    // directly as the exit code.
    std::cerr << "Invalid Option " << message << std::endl;
    std::cout << optionHelp(options) << std::endl;
    return 1;
}

// The --bookmark value: a whole decimal number that fits an unsigned int.
std::optional<unsigned int> bookmarkIndex(const cxxopts::ParseResult& result)
{
    std::string text = result["bookmark"].as<std::string>();
    // Ten digits are enough for 4294967295, the largest 32-bit value, and can never overflow the
    // conversion below. The digit test also refuses signs and spaces, which stoull would accept:
    // "-1" would otherwise become a huge number.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    unsigned long long value = std::stoull(text);
    // Ten digits can still be too many for the type: "4294967296" passes the length test and is
    // refused here when unsigned int has 32 bits.
    if (value > std::numeric_limits<unsigned int>::max()) {
        return std::nullopt;
    }
    return static_cast<unsigned int>(value);
}

// Option values are checked before anything is created or written.
bool checkOptionValues(const cxxopts::Options& options, const cxxopts::ParseResult& result,
                       const std::vector<std::string>& services, int& exitCode)
{
    // The option has the default "0", so there is a value to check even when the user gave none.
    // exitCode is written only on the paths that return false.
    if (!bookmarkIndex(result)) {
        exitCode = optionError(options, "--bookmark " + result["bookmark"].as<std::string>() +
                                            ", use the number of a bookmark (see --bookmarks)");
        return false;
    }
    std::string level = result["log-level"].as<std::string>();
    bool known = false;
    for (const char* name : kLogLevels) {
        known = known || level == name;
    }
    if (!known) {
        exitCode = optionError(options, "--log-level " + level + ", use error, warn, info, debug or trace");
        return false;
    }
    for (const std::string& argument : services) {
        // The parsed name and port are thrown away, since openTunnels parses each argument again.
        // This pass only makes a bad argument fail before directories are created or a device is
        // contacted.
        std::string service;
        uint16_t port = 0;
        if (!parseServiceArgument(argument, service, port)) {
            std::cerr << "Use --service <service>[:<port>] with a local port from 0 to 65535." << std::endl;
            exitCode = 1;
            return false;
        }
    }
    return true;
}

// The parser writes the --service values straight into the given vector, so that vector has to
// stay alive until parsing is done.
void addOptions(cxxopts::Options& options, std::vector<std::string>& services)
{
    // Groups are picked by their position in kOptionGroups, so reordering that list also moves the
    // options to other headings unless these indexes change with it.
    options.add_options(kOptionGroups[0])
        ("h,help", "Show help")
        ("version", "Show version")
        ("H,home", "Override the directory in which configuration files are saved to.",
         cxxopts::value<std::string>())
        ("log-level", "Log level (none|error|info|trace)", cxxopts::value<std::string>()->default_value("error"))
        ("wait-for-attach",
         "Wait for the device to attach to the basestation if it is not already attached. Prints '.' "
         "periodically while waiting.");

    options.add_options(kOptionGroups[1])
        ("bookmarks", "List bookmarked devices")
        // Read as text so that a bad number is reported with the option's name.
        ("b,bookmark", "Select a bookmarked device to use with other commands.",
         cxxopts::value<std::string>()->default_value("0"))
        ("delete-bookmark", "Delete a pairing with a device");

    options.add_options(kOptionGroups[2])
        ("pair-local", "Pair the client with a tcp tunnel device running on the local network interactively")
        ("pair-string", "Pair with a tcp tunnel device using a pairing string", cxxopts::value<std::string>())
        ("pair-direct", "Pair with a tcp tunnel device directly using its ip or hostname",
         cxxopts::value<std::string>());

    options.add_options(kOptionGroups[3])
        ("users", "List all users on selected device.")
        ("roles", "List roles available on device.")
        ("get-me", "Get the user associated with the current connection.")
        ("get-user", "Get a user.")
        ("set-role", "Assign a role to a user.")
        ("delete-user", "Delete a user on device.")
        ("create-user", "Create a user new interactively in the device.")
        ("configure-open-pairing", "Configure pairing where users can register themselves in the device.")
        ("set-friendly-name", "Set the friendly name of the device.", cxxopts::value<std::string>())
        ("get-device-info", "Get information about the device configuration");

    options.add_options(kOptionGroups[4])
        ("services", "List available services on the device")
        ("service",
         "Create a tunnel to this service. The default local port is an ephemeral port. A specific local port "
         "can be used using the syntax --service <service>:<port> e.g. --service ssh:4242 to establish a tunnel "
         "to the ssh service and listen for connections to it on the local TCP port 4242",
         cxxopts::value<std::vector<std::string>>(services));

    options.add_options(kOptionGroups[5])
        ("experimental-udp",
         "EXPERIMENTAL, can change or be removed without notice. Use UDP tunnels instead of TCP tunnels. "
         "--services lists the UDP services of the device, --service <service>[:<port>] creates a UDP tunnel "
         "to the service and listens on the local UDP port and --pair-local scans for tunnel devices. Other "
         "options are not affected.");
}

// Ties an option name to a handler that needs nothing but the connection. Commands that need an
// option value, the service list or the UDP flag are handled directly in runDeviceCommand.
struct IamCommand {
    const char* name;
    bool (*run)(IAM::Conn connection);
};

// A name here must also be in kDeviceCommands, because runCommand selects the command from that
// list; otherwise its handler is never reached.
const IamCommand kIamCommands[] = {
    {"users", IAM::usersCommand},
    {"roles", IAM::rolesCommand},
    {"set-role", IAM::setRoleCommand},
    {"delete-user", IAM::deleteUser},
    {"get-user", IAM::getUserCommand},
    {"get-me", IAM::getMeCommand},
    {"create-user", IAM::createUserCommand},
    {"configure-open-pairing", IAM::configureOpenPairingCommand},
};

// Expects a name from kDeviceCommands. A name that no branch matches falls through to
// get-device-info, so a new command needs its own branch or a table entry. The UDP flag matters to
// the two service commands only.
bool runDeviceCommand(const std::string& command, std::shared_ptr<Connection> connection,
                      const cxxopts::ParseResult& result, const std::vector<std::string>& services, bool udp)
{
    if (command == "services") {
        return listServices(connection, udp);
    }
    if (command == "service") {
        return udp ? openUdpTunnels(connection, services) : openTcpTunnels(connection, services);
    }
    for (const IamCommand& iam : kIamCommands) {
        if (command == iam.name) {
            return iam.run(connection);
        }
    }
    if (command == "set-friendly-name") {
        std::string name = result["set-friendly-name"].as<std::string>();
        IAM::IAMResult renamed = IAM::setFriendlyName(connection, name);
        if (!renamed.ok()) {
            renamed.printError();
            return false;
        }
        std::cout << "Device successfully renamed to " << name << std::endl;
        return true;
    }
    // get-device-info
    auto [status, info] = IAM::getPairingInfo(connection);
    // The information is dereferenced below, so it must be present as well as the status being
    // good.
    if (!status.ok() || !info) {
        status.printError();
        return false;
    }
    printDeviceInfo(*info);
    return true;
}

// A close that finds the connection already stopped is the normal end of a
// tunnel command; anything else is an error of its own.
bool closeConnection(std::shared_ptr<Connection> connection)
{
    try {
        connection->close()->waitForResult();
    } catch (velto::client::VeltoException& e) {
        if (e.getErrorCode() != VELTO_CLIENT_EC_STOPPED) {
            std::cerr << "Closing the connection failed: " << e.what() << std::endl;
            // This makes the exit code 1 even when the command itself succeeded.
            return false;
        }
    }
    return true;
}

// The order of the blocks decides which command runs when several are given: help, version, the
// bookmark commands, the pairing commands and then the device commands. Each block returns, so
// later ones are not reached. The bookmarks need the state loaded first, and everything from
// pairing on needs the client context.
int runCommand(const cxxopts::Options& options, const cxxopts::ParseResult& result,
               const std::vector<std::string>& services)
{
    int exitCode = 0;
    // Help and version skip the value checks, so that a user with a wrong option value can still
    // read the help.
    if (result.count("help") == 0 && result.count("version") == 0 &&
        !checkOptionValues(options, result, services, exitCode)) {
        return exitCode;
    }
    if (result.count("help") > 0) {
        std::cout << optionHelp(options) << std::endl;
        printHelp();
        return 0;
    }
    if (result.count("version") > 0) {
        std::cout << toolVersion() << " (SDK version " << Context::version() << ")" << std::endl;
        return 0;
    }

    bool homeGiven = result.count("home") > 0;
    std::string home = homeGiven ? result["home"].as<std::string>() : std::string();
    // An empty string means "no --home given" in the call below, so an explicitly empty value has
    // to be refused before the two cases look the same.
    if (homeGiven && home.empty()) {
        std::cerr << "The option --home needs a directory; an empty value is not allowed." << std::endl;
        return 1;
    }
    makeHomeDirectories(home);
    // The directories are prepared before the state is set up in them. A failure ends the run,
    // since each later command works with the bookmarks.
    if (!initializeState(homeGiven ? home : defaultHomeDir())) {
        return 1;
    }

    if (result.count("bookmarks") > 0) {
        listBookmarks();
        return 0;
    }
    if (result.count("delete-bookmark") > 0) {
        // Because --bookmark defaults to "0", its value cannot show whether the user typed it, but
        // count can. Without this test a bare --delete-bookmark would delete bookmark 0.
        if (result.count("bookmark") == 0) {
            std::cerr << "The argument --bookmark is required when deleting a bookmark." << std::endl;
            return 1;
        }
        // The optional holds a number here because checkOptionValues has already refused every
        // text that does not give one.
        return deleteBookmark(*bookmarkIndex(result)) ? 0 : 1;
    }

    std::shared_ptr<Context> context = Context::create();
    if (!context) {
        // Caught in main, which prints the message and returns 1.
        throw std::runtime_error("The client library could not be started");
    }
    const std::string level = result["log-level"].as<std::string>();
    // The logger and the library's level are derived from the same text and set before the context
    // is used for pairing or connecting.
    context->setLogger(std::make_shared<MyLogger>(level));
    context->setLogLevel(MyLogger::libraryLevel(level));

    bool udp = result.count("experimental-udp") > 0;
    // Pairing comes before the bookmark lookup because a new user has no bookmark yet.
    if (result.count("pair-local") > 0) {
        return pairLocal(context, udp ? "udptunnel" : "tcptunnel") ? 0 : 1;
    }
    if (result.count("pair-string") > 0) {
        return pairString(context, result["pair-string"].as<std::string>()) ? 0 : 1;
    }
    if (result.count("pair-direct") > 0) {
        return pairDirect(context, result["pair-direct"].as<std::string>()) ? 0 : 1;
    }

    std::string command;
    // The list order decides, not the order on the command line: "--users --services" runs
    // services, and users is ignored.
    for (const char* name : kDeviceCommands) {
        if (result.count(name) > 0) {
            command = name;
            break;
        }
    }
    // Options such as --bookmark alone name no command, so the help is shown and the run counts as
    // successful.
    if (command.empty()) {
        std::cout << optionHelp(options) << std::endl;
        return 0;
    }

    unsigned int index = *bookmarkIndex(result);
    // Tested apart from the lookup so that a first-time user is told to pair, not that bookmark 0
    // does not exist.
    if (noBookmarks()) {
        std::cerr << "No devices have been paired, start by pairing the client with a device." << std::endl;
        return 1;
    }
    std::optional<Bookmark> bookmark = getBookmark(index);
    if (!bookmark) {
        std::cerr << "The bookmark " << index << " does not exist" << std::endl;
        return 1;
    }
    std::shared_ptr<Connection> connection = connectDevice(context, *bookmark, result.count("wait-for-attach") > 0);
    if (!connection) {
        return 1;
    }
    std::cout << "Connected to the device " << describeBookmark(*bookmark) << std::endl;
    // Stays false when the command throws, so an exception leads to exit code 1 like an ordinary
    // failure.
    bool ok = false;
    try {
        // Exceptions are caught here and not left to main, because the connection must still be
        // closed afterwards.
        ok = runDeviceCommand(command, connection, result, services, udp);
    } catch (std::exception& e) {
        std::cerr << "The command --" << command << " failed: " << e.what() << std::endl;
    }
    // Stored in a variable first, so that the close happens even when the command failed; inside
    // the condition below it would be skipped. A command that succeeded but closed with an error
    // also gives 1.
    bool closed = closeConnection(connection);
    return ok && closed ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Declared outside the try block because the options refer to it and runCommand reads the
    // parsed values from it.
    std::vector<std::string> services;
    cxxopts::Options options("Tunnel client", "Velto tunnel client example.");
    addOptions(options, services);
    try {
        cxxopts::ParseResult result = options.parse(argc, argv);
        return runCommand(options, result, services);
    } catch (cxxopts::exceptions::exception& e) {
        // The parser's exceptions derive from std::exception, so this handler has to stand before
        // the general one; otherwise a mistyped option would not bring up the help.
        return optionError(options, e.what());
    } catch (std::exception& e) {
        // What the commands do not report themselves; not the user's options.
        std::cerr << "tunnel_client failed: " << e.what() << std::endl;
        return 1;
    }
}
