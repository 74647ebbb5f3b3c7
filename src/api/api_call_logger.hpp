#pragma once
// The trace records that bracket every API call: "called" with the arguments,
// "ended" with the results and the duration, both written on the core thread.

#include <velto_client.h>

#include <util/io_service.hpp>
#include <util/logger.hpp>

#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velto::api {
class ApiContext;
}

namespace velto::apilog {

struct ApiArgument {
    enum Kind : int { UNSIGNED = 0, SIGNED = 1, POINTER = 2, TEXT = 3 };

    std::string name;
    int kind = UNSIGNED;
    int32_t signedValue = 0;
    uint64_t unsignedValue = 0;
    const void* pointerValue = nullptr;
    std::string text;

    static ApiArgument unsignedNumber(std::string name, uint64_t value);
    static ApiArgument signedNumber(std::string name, int32_t value);
    static ApiArgument pointer(std::string name, const void* value);
    static ApiArgument textValue(std::string name, std::string value);

    std::string format() const;
};

// Calls log a handful of arguments: they are kept in the record itself.
using ApiArguments = boost::container::small_vector<ApiArgument, 4>;

// The string itself, or "NULL".
ApiArgument cStringArgument(std::string name, const char* value);
// "<redacted>" for any value, or "NULL".
ApiArgument secretArgument(std::string name, const char* value);

// The records of one call. Its memory comes from the block pool. A function
// name given as a C string must be one of static storage (the exported
// functions' names); one given as a string is copied.
class ApiCallLogger : public std::enable_shared_from_this<ApiCallLogger> {
public:
    ApiCallLogger(std::shared_ptr<api::ApiContext> context, const char* function, ApiArguments args);
    ApiCallLogger(std::shared_ptr<api::ApiContext> context, std::string function, ApiArguments args);
    ApiCallLogger(const ApiCallLogger&) = delete;
    ApiCallLogger& operator=(const ApiCallLogger&) = delete;

    static std::shared_ptr<ApiCallLogger> create(std::shared_ptr<api::ApiContext> context, const char* function,
                                                 ApiArguments args);
    static std::shared_ptr<ApiCallLogger> create(std::shared_ptr<api::ApiContext> context, std::string function,
                                                 ApiArguments args);
    static std::shared_ptr<ApiCallLogger> createAndLogCalled(std::shared_ptr<api::ApiContext> context,
                                                             const char* function, ApiArguments args);
    static std::shared_ptr<ApiCallLogger> createAndLogCalled(std::shared_ptr<api::ApiContext> context,
                                                             std::string function, ApiArguments args);

    void logCalled();
    void logEnded();
    void logEndedWithArgs(const ApiArguments& extra);
    void logEndedWithStatus(VeltoClientError status);
    void logEndedWithStatusAndArgs(VeltoClientError status, const ApiArguments& extra);
    void logEndedWithErrorCode(const boost::system::error_code& ec);
    void logEndedWithErrorCodeAndArgs(const boost::system::error_code& ec, const ApiArguments& extra);
    void postEnded(std::string endText);

    static std::string formatArguments(std::string prefix, const ApiArguments& args);

    uint32_t callNumber() const { return callNumber_; }

private:
    // Records are only made at the trace level and while the context runs.
    bool tracing() const;

    std::shared_ptr<api::ApiContext> context_;
    IoService::Context& io_;
    std::shared_ptr<log::Logger> logger_;
    std::string ownedFunction_;
    const char* function_;
    uint32_t callNumber_;
    ApiArguments args_;
    std::chrono::steady_clock::time_point start_;
};

// A call on an API object whose status ends its record: the "called" record
// with the object's handle as its one argument, the call, then the "ended"
// record with the status the call returned.
template <typename Object, typename Call>
VeltoClientError loggedStatus(Object& object, const char* function, ApiArgument handle, Call call)
{
    auto log = ApiCallLogger::createAndLogCalled(object.getContext(), function, {std::move(handle)});
    VeltoClientError status = call(object);
    log->logEndedWithStatus(status);
    return status;
}

} // namespace velto::apilog
