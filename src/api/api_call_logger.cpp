/*
 * Turns one API call into two trace lines, one for its start and one for its end, tied together by
 * a call number. The arguments are captured as named values when the logger is built, and the same
 * list opens the end line, ahead of any results and status. Both kinds of record are posted to the
 * context's io queue in closures that hold a reference to the logger, so a caller may drop its own
 * at once. The status and error-code variants funnel into logEndedWithStatusAndArgs, and every end
 * record goes through postEnded.
 */
#include "api_call_logger.hpp"

#include "api_context.hpp"
#include "error_codes.hpp"

#include <util/block_pool.hpp>

#include <fmt/format.h>

namespace velto::apilog {

namespace {
constexpr const char* kModule = "api";
}

// Each factory fills just the value field that its kind selects; format() reads that field and no
// other.
ApiArgument ApiArgument::unsignedNumber(std::string name, uint64_t value)
{
    ApiArgument a;
    a.name = std::move(name);
    a.kind = UNSIGNED;
    a.unsignedValue = value;
    return a;
}

ApiArgument ApiArgument::signedNumber(std::string name, int32_t value)
{
    ApiArgument a;
    a.name = std::move(name);
    a.kind = SIGNED;
    a.signedValue = value;
    return a;
}

ApiArgument ApiArgument::pointer(std::string name, const void* value)
{
    ApiArgument a;
    a.name = std::move(name);
    a.kind = POINTER;
    a.pointerValue = value;
    return a;
}

ApiArgument ApiArgument::textValue(std::string name, std::string value)
{
    ApiArgument a;
    a.name = std::move(name);
    a.kind = TEXT;
    a.text = std::move(value);
    return a;
}

std::string ApiArgument::format() const
{
    switch (kind) {
        case UNSIGNED: return fmt::format("{}: {}", name, unsignedValue);
        case SIGNED: return fmt::format("{}: {}", name, signedValue);
        // Only the address is printed, so the object may be gone by then. The integer cast lets
        // {:x} apply: address 255 gives "0xff", null gives "0x0".
        case POINTER: return fmt::format("{}: 0x{:x}", name, reinterpret_cast<uintptr_t>(pointerValue));
        default: return fmt::format("{}: {}", name, text);
    }
}

ApiArgument cStringArgument(std::string name, const char* value)
{
    // Building a std::string from a null pointer is undefined, hence the test first.
    return ApiArgument::textValue(std::move(name), value ? std::string(value) : std::string("NULL"));
}

ApiArgument secretArgument(std::string name, const char* value)
{
    // Only the pointer is tested; neither the characters nor their length reach the record.
    return ApiArgument::textValue(std::move(name), value ? "<redacted>" : "NULL");
}

// The initializers read context_, which works because it is declared first. A call number is used
// up even when tracing is off, so numbers in the log can have gaps.
ApiCallLogger::ApiCallLogger(std::shared_ptr<api::ApiContext> context, const char* function, ApiArguments args)
    : context_(std::move(context)),
      io_(context_->getCoreIoContext()),
      logger_(context_->getLogger()),
      function_(function),
      callNumber_(context_->getCallCounter().fetch_add(1) + 1),
      args_(std::move(args)),
      start_(std::chrono::steady_clock::now())
{
}

ApiCallLogger::ApiCallLogger(std::shared_ptr<api::ApiContext> context, std::string function, ApiArguments args)
    : ApiCallLogger(std::move(context), "", std::move(args))
{
    // The move must come before c_str(): moving a short string can relocate its characters. The
    // class is not copyable, so function_ stays valid as long as the object.
    ownedFunction_ = std::move(function);
    function_ = ownedFunction_.c_str();
}

std::shared_ptr<ApiCallLogger> ApiCallLogger::create(std::shared_ptr<api::ApiContext> context, const char* function,
                                                     ApiArguments args)
{
    return std::allocate_shared<ApiCallLogger>(util::PoolAllocator<ApiCallLogger>(), std::move(context), function,
                                               std::move(args));
}

std::shared_ptr<ApiCallLogger> ApiCallLogger::create(std::shared_ptr<api::ApiContext> context, std::string function,
                                                     ApiArguments args)
{
    return std::allocate_shared<ApiCallLogger>(util::PoolAllocator<ApiCallLogger>(), std::move(context),
                                               std::move(function), std::move(args));
}

std::shared_ptr<ApiCallLogger> ApiCallLogger::createAndLogCalled(std::shared_ptr<api::ApiContext> context,
                                                                 const char* function, ApiArguments args)
{
    auto logger = create(std::move(context), function, std::move(args));
    // Not possible in the constructor, as shared_from_this() needs an owning shared_ptr to exist
    // already.
    logger->logCalled();
    return logger;
}

std::shared_ptr<ApiCallLogger> ApiCallLogger::createAndLogCalled(std::shared_ptr<api::ApiContext> context,
                                                                 std::string function, ApiArguments args)
{
    auto logger = create(std::move(context), std::move(function), std::move(args));
    logger->logCalled();
    return logger;
}

// Appends to the prefix, so lists can be chained: "a: 1" with an argument b of 2 gives "a: 1, b:
// 2". An empty list returns the prefix unchanged.
std::string ApiCallLogger::formatArguments(std::string prefix, const ApiArguments& args)
{
    for (const auto& arg : args) {
        if (prefix.empty()) {
            prefix = arg.format();
        } else {
            prefix += ", ";
            prefix += arg.format();
        }
    }
    return prefix;
}

bool ApiCallLogger::tracing() const
{
    // The null test comes first and also covers the posted closures, which use logger_ unchecked.
    return logger_ && logger_->isEnabled(log::TRACE) && !context_->isStopped();
}

void ApiCallLogger::logCalled()
{
    // Below the trace level nothing is written, so the core thread is not woken.
    if (!tracing()) {
        return;
    }
    // Through the core thread's hand-over queue, as the call's own work goes:
    // the record comes before what the call does.
    api::postLater(io_, [self = shared_from_this()]() {
        // The level may have changed while the closure was queued.
        if (self->logger_->isEnabled(log::TRACE)) {
            self->logger_->log(log::LogRecord{
                kModule, log::TRACE, "", 0,
                fmt::format("{} #{} called {}", self->function_, self->callNumber_, formatArguments("", self->args_))});
        }
    });
}

// Callers test tracing() first; this method does not.
void ApiCallLogger::postEnded(std::string endText)
{
    // Taken before queueing, so the duration leaves out the wait for the core thread.
    auto end = std::chrono::steady_clock::now();
    api::postLater(io_, [self = shared_from_this(), endText = std::move(endText), end]() {
        if (self->logger_->isEnabled(log::TRACE)) {
            double seconds = std::chrono::duration<double>(end - self->start_).count();
            self->logger_->log(log::LogRecord{
                kModule, log::TRACE, "", 0,
                fmt::format("{} #{} ended  {}, duration: {:f}s", self->function_, self->callNumber_, endText, seconds)});
        }
    });
}

void ApiCallLogger::logEnded()
{
    if (tracing()) {
        postEnded(formatArguments("", args_));
    }
}

void ApiCallLogger::logEndedWithArgs(const ApiArguments& extra)
{
    if (tracing()) {
        // Formatted now, since extra is a reference that may not outlive the call.
        postEnded(formatArguments(formatArguments("", args_), extra));
    }
}

void ApiCallLogger::logEndedWithStatus(VeltoClientError status)
{
    logEndedWithStatusAndArgs(status, {});
}

void ApiCallLogger::logEndedWithStatusAndArgs(VeltoClientError status, const ApiArguments& extra)
{
    if (!tracing()) {
        return;
    }
    // Copied because extra is const; the status is added last, after the results.
    ApiArguments tail = extra;
    tail.push_back(ApiArgument::textValue("status", velto_client_error_get_string(status)));
    postEnded(formatArguments(formatArguments("", args_), tail));
}

void ApiCallLogger::logEndedWithErrorCode(const boost::system::error_code& ec)
{
    logEndedWithErrorCodeAndArgs(ec, {});
}

void ApiCallLogger::logEndedWithErrorCodeAndArgs(const boost::system::error_code& ec, const ApiArguments& extra)
{
    // A value of 0 counts as success whatever the error category, and skips the mapping.
    logEndedWithStatusAndArgs(ec.value() == 0 ? VELTO_CLIENT_EC_OK : api::mapErrorCode(ec), extra);
}

} // namespace velto::apilog
