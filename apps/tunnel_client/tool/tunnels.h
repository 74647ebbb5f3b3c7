// Opening local tunnel endpoints and keeping them open until the connection
// closes (device gone, or Ctrl-C). The open functions are true only when
// every tunnel opened and a signal ended the wait.
#pragma once

#include "wrapper/velto_client_objects.hpp"

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

// "<service>[:<port>]"
bool parseServiceArgument(const std::string& argument, std::string& service, uint16_t& port);
bool openTcpTunnels(std::shared_ptr<velto::client::Connection> connection, const std::vector<std::string>& services);
bool openUdpTunnels(std::shared_ptr<velto::client::Connection> connection, const std::vector<std::string>& services);

class CloseListener : public velto::client::ConnectionEventsCallback {
public:
    void onEvent(int event) override;
    std::promise<void> promise;
};

// Blocks until the connection closes; true when a signal (Ctrl-C, SIGTERM)
// asked for that close, false when the device or the network ended it.
bool waitForClose(std::shared_ptr<velto::client::Connection> connection);
void signalHandler(int signalNumber);
