/*
 * Keeps the long help as a table of lines and writes it to standard output. The loop prints
 * whatever the table holds, so the wording can change without touching the function. The option
 * names in it are plain text that nothing here ties to the option parser, so a renamed option has
 * to be changed in both places.
 */
#include "help_text.h"

#include <iostream>

namespace {

// One entry is one output line, and an empty string gives a blank line. The comma after each entry
// matters: without it the compiler joins two neighbouring literals into one line and reports
// nothing. No count or end marker is needed, as the loop takes the size from the array type.
const char* const kLongDescription[] = {
    "This client application is designed to be used with a tcp tunnel",
    "device application. The functionality of the system is to enable",
    "tunnelling of TCP connections over the internet. The system allows a",
    "TCP client on the client side to connect to a TCP service on the",
    "device side. On the client side a TCP listener is created which",
    "listens for connections to localhost:<local-port>, when a TCP",
    "connection is made from an application on the client side to",
    "localhost:<local-port> the TCP connection is tunnelled to the service",
    "on the device.",
    "",
    "Example usage based on ssh:",
    "",
    " 0. Run a tcp tunnel device on a system with an ssh server.",
    " 1. Pair the client with the device. tunnel_client --pair",
    " 2. Create a tunnel to the SSH service on the device. tunnel_client --service ssh --local-port <port>",
    " 3. Connect to the SSH server through the tunnel. On the client side: ssh 127.0.0.1 -p <port>.",
    "    A SSH connection is now opened to the ssh server running on the device.",
    "",
    "EXPERIMENTAL: UDP tunnels",
    "",
    "Velto Rimo UDP tunnels and the --experimental-udp option are an",
    "experimental feature. The option, its behavior and the protocol behind it",
    "can change or be removed in a future release without notice.",
    "",
    "With --experimental-udp the client tunnels UDP instead of TCP and is used",
    "with a tunnel device application.",
    "  --pair-local --experimental-udp                    pairs with a udp tunnel",
    "                                                     device on the local network.",
    "  --experimental-udp --services                      lists the UDP services of",
    "                                                     the device.",
    "  --experimental-udp --service <service>[:<port>]    opens a UDP tunnel.",
    "UDP packets sent to 127.0.0.1:<port> reach the service on the device side",
    "and the replies come back to the sender. Like UDP itself the tunnel can",
    "lose and reorder packets.",
};

} // namespace

void printHelp()
{
    // A plain newline does not force a flush for each line; the single flush follows the loop.
    for (const char* line : kLongDescription) {
        std::cout << line << "\n";
    }
    std::cout << std::endl;
}
