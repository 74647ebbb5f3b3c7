#include "tunnel_error.hpp"

namespace velto::tunnel {

namespace {
constexpr const char* kMessages[] = {
    "ok",
    "Local port number is already in use",
    "The port is privileged, use another port.",
};
} // namespace

// The same name as the connection category, as the tunnels have always reported.
VELTO_DEFINE_ERROR_CATEGORY(TunnelError, "Connection Errors", kMessages)

} // namespace velto::tunnel
