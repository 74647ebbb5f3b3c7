#include "tunnels.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

// The connection a Ctrl-C closes; set only while waitForClose waits. Whether
// a signal asked for the close that ends the wait.
std::mutex signalTargetMutex;
std::shared_ptr<velto::client::Connection> signalConnection;
bool closeAsked = false;

// The signal handler may only do async-signal-safe work, so it writes the
// signal number into this pipe and a watcher thread does the printing and
// the closing.
int signalPipe[2] = {-1, -1};

void closeSignalTarget()
{
    std::shared_ptr<velto::client::Connection> target;
    {
        std::lock_guard<std::mutex> lock(signalTargetMutex);
        target = signalConnection;
        closeAsked = closeAsked || target != nullptr;
    }
    if (!target) {
        return;
    }
    try {
        target->close()->waitForResult();
    } catch (std::exception&) {
        // A close that fails because the connection is already going away
        // still ends the wait through the closed event; another Ctrl-C tries again.
    }
}

void watchSignals()
{
    for (;;) {
        unsigned char number = 0;
        ssize_t got = read(signalPipe[0], &number, 1);
        if (got == 1) {
            std::printf("Caught signal %d\n", static_cast<int>(number));
            std::fflush(stdout);
            closeSignalTarget();
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

void startSignalWatcher()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (pipe2(signalPipe, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot create the signal pipe");
        }
        // A flood of signals must never block the handler.
        fcntl(signalPipe[1], F_SETFL, fcntl(signalPipe[1], F_GETFL) | O_NONBLOCK);
        std::thread(watchSignals).detach();
    });
}

// Returns whether a signal asked for a close while the target was set.
bool setSignalTarget(std::shared_ptr<velto::client::Connection> connection)
{
    std::lock_guard<std::mutex> lock(signalTargetMutex);
    signalConnection = std::move(connection);
    return std::exchange(closeAsked, false);
}

void printFormatError(const std::string& argument)
{
    std::cerr << "the format for the service is not correct the string " << argument
              << " cannot be parsed as service:port" << std::endl;
}

template <typename Tunnel, typename Create>
bool openTunnels(std::shared_ptr<velto::client::Connection> connection, const std::vector<std::string>& services,
                 Create create, const char* failedText, const char* openedText, const char* listeningText)
{
    // Releasing this list on return frees every tunnel opened so far.
    std::vector<std::shared_ptr<Tunnel>> tunnels;
    for (const auto& argument : services) {
        std::string service;
        uint16_t port = 0;
        if (!parseServiceArgument(argument, service, port)) {
            return false;
        }
        std::shared_ptr<Tunnel> tunnel;
        try {
            tunnel = create();
            tunnel->open(service, port)->waitForResult();
        } catch (std::exception& e) {
            std::cout << failedText << argument << " error: " << e.what() << std::endl;
            return false;
        }
        std::cout << openedText << service << listeningText << tunnel->getLocalPort() << std::endl;
        tunnels.push_back(tunnel);
    }
    // Tunnels that end because the device went away end the command with a
    // failure; only a close the user asked for is success.
    return waitForClose(connection);
}

} // namespace

bool parseServiceArgument(const std::string& argument, std::string& service, uint16_t& port)
{
    auto colon = argument.find(':');
    if (colon == std::string::npos) {
        service = argument;
        port = 0;
        return true;
    }
    int number = 0;
    try {
        number = std::stoi(argument.substr(colon + 1));
    } catch (std::invalid_argument&) {
        printFormatError(argument);
        return false;
    } catch (std::out_of_range&) {
        printFormatError(argument);
        return false;
    }
    // Refused rather than wrapped into some other port.
    if (number < 0 || number > 65535) {
        printFormatError(argument);
        return false;
    }
    service = argument.substr(0, colon);
    port = static_cast<uint16_t>(number);
    return true;
}

bool openTcpTunnels(std::shared_ptr<velto::client::Connection> connection, const std::vector<std::string>& services)
{
    return openTunnels<velto::client::TcpTunnel>(
        connection, services, [&] { return connection->createTcpTunnel(); }, "Failed to open a tunnel to ",
        "TCP Tunnel opened for the service ", " listening on the local port ");
}

bool openUdpTunnels(std::shared_ptr<velto::client::Connection> connection, const std::vector<std::string>& services)
{
    return openTunnels<velto::client::UdpTunnel>(
        connection, services, [&] { return connection->createUdpTunnel(); }, "Failed to open a UDP tunnel to ",
        "UDP Tunnel opened for the service ", " listening on the local UDP endpoint 127.0.0.1:");
}

void CloseListener::onEvent(int event)
{
    if (event != VELTO_CLIENT_CONNECTION_EVENT_CLOSED) {
        return;
    }
    std::cout << "Connection closed, closing application" << std::endl;
    try {
        promise.set_value();
    } catch (const std::future_error&) {
        // A second closed event: the wait has already been ended.
    }
}

bool waitForClose(std::shared_ptr<velto::client::Connection> connection)
{
    startSignalWatcher();
    struct sigaction action = {};
    action.sa_handler = signalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // SIGTERM is what service managers and container runtimes send: it
    // closes the connection as Ctrl-C does.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    auto listener = std::make_shared<CloseListener>();
    connection->addEventsListener(listener);
    setSignalTarget(connection);
    listener->promise.get_future().wait();
    connection->removeEventsListener(listener);
    return setSignalTarget(nullptr);
}

void signalHandler(int signalNumber)
{
    int savedErrno = errno;
    unsigned char number = static_cast<unsigned char>(signalNumber);
    ssize_t ignored = write(signalPipe[1], &number, 1);
    (void)ignored;
    errno = savedErrno;
}
