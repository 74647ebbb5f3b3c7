// PLACEHOLDER: replaced by the wrapper implementation.
#include "velto_client_objects.hpp"

namespace velto::client {
const char* VeltoException::what() const noexcept { return velto_client_error_get_message(code_); }
void Future::callback(std::function<void(Status)>) {}
std::shared_ptr<Context> Context::create() { return nullptr; }
std::string Context::version() { return velto_client_version(); }
} // namespace velto::client
