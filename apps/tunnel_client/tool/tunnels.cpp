// PLACEHOLDER
#include "tunnels.h"
bool parseServiceArgument(const std::string&, std::string&, uint16_t&) { return false; }
bool openTcpTunnels(std::shared_ptr<velto::client::Connection>, const std::vector<std::string>&) { return false; }
bool openUdpTunnels(std::shared_ptr<velto::client::Connection>, const std::vector<std::string>&) { return false; }
void CloseListener::onEvent(int) {}
void waitForClose(std::shared_ptr<velto::client::Connection>) {}
void signalHandler(int) {}
