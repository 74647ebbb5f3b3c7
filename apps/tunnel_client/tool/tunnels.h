// Opening local tunnel endpoints and keeping them open until the connection
// closes (device gone, or Ctrl-C).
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

void waitForClose(std::shared_ptr<velto::client::Connection> connection);
void signalHandler(int signalNumber);
