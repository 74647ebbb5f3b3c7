// Connection options as an application hands them to the client library in
// JSON. Options that apply must write out as JSON that, without the
// connection id (reported, never set), applies again to the same options.

#include <connection/connection_options.hpp>
#include <util/logger.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

// The written options without the connection id, as compact JSON.
std::string withoutConnectionId(const std::string& written)
{
    nlohmann::json document = nlohmann::json::parse(written);
    document.erase("ConnectionId");
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class DroppingLogger : public velto::log::Logger {
public:
    void log(velto::log::LogRecord) override {}
    bool isEnabled(int) override { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::shared_ptr<velto::log::Logger> logger = std::make_shared<DroppingLogger>();
    std::string json(reinterpret_cast<const char*>(data), size);
    velto::connection::ConnectionOptions options;
    std::optional<std::string> privateKey;
    if (velto::connection::applyOptionsJson(json, options, privateKey, logger)) {
        return 0;
    }
    std::string written = withoutConnectionId(velto::connection::optionsToJson(options));
    velto::connection::ConnectionOptions again;
    std::optional<std::string> noKey;
    if (velto::connection::applyOptionsJson(written, again, noKey, logger) ||
        withoutConnectionId(velto::connection::optionsToJson(again)) != written) {
        abort();
    }
    return 0;
}
