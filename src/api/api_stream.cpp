/*
 * Carries the stream calls of the C API to a core stream and reports their results through
 * futures. Each asynchronous call opens a log record, resets the caller's future, and starts the
 * operation on the core thread; the completion then resolves the future and ends the record. The
 * completions hold the stream object, so it outlives a free while operations are pending. A handle
 * comes into being only after init has succeeded, which is why the other methods use stream_
 * without a null check.
 */
#include "api_stream.hpp"

#include "api_call_logger.hpp"
#include "api_context.hpp"
#include "api_future.hpp"
#include "error_codes.hpp"

#include <span>

namespace velto::api {

using apilog::ApiArgument;
using apilog::ApiArguments;
using apilog::ApiCallLogger;

// The tracker's argument reads connection_, not the moved-from parameter; this works because
// connection_ is declared before tracker_ and so is initialised first.
ApiStream::ApiStream(std::shared_ptr<ApiConnection> connection)
    : connection_(std::move(connection)), tracker_(connection_->getContext()->getLogger(), "velto::api::ApiStream")
{
}

bool ApiStream::init()
{
    auto self = shared_from_this();
    bool made = false;
    // Capturing made by reference relies on postAndWait returning only after the lambda has run.
    postAndWait(getContext()->getCoreIoContext(), [self, &made]() {
        self->stream_ = self->connection_->getConnection()->createStream();
        made = self->stream_ != nullptr;
    });
    return made;
}

void ApiStream::start(std::shared_ptr<ApiFuture> future, std::shared_ptr<apilog::ApiCallLogger> log,
                      std::function<void(streaming::Stream&, streaming::Stream::Handler)> operation)
{
    auto self = shared_from_this();
    // Reset before the operation starts, because the completion may come at once and a later reset
    // would wipe its result.
    future->reset();
    runSyncVoid(getContext(), [self, future, log, operation]() {
        // Holding self, future and log here keeps all three alive until the operation completes,
        // even if the caller has freed the handle by then.
        operation(*self->stream_, [self, future, log](const boost::system::error_code& ec) {
            future->resolve(ec);
            log->logEndedWithErrorCode(ec);
        });
    });
}

void ApiStream::open(std::shared_ptr<ApiFuture> future, uint32_t port)
{
    // The record comes before the call to start because it reads future.get(), and the move into
    // start would leave future empty.
    auto log = ApiCallLogger::createAndLogCalled(
        getContext(), "velto_client_stream_open",
        {ApiArgument::pointer("stream", this), ApiArgument::pointer("future", future.get()),
         ApiArgument::unsignedNumber("port", port)});
    start(std::move(future), std::move(log), [port](streaming::Stream& stream, streaming::Stream::Handler done) {
        stream.asyncOpen(port, std::move(done));
    });
}

// Shared body of both reads. It doesn't use start, since a read completion also brings a byte
// count that has to reach the caller and the record. The function name is passed in so that each C
// call is logged under its own name.
void ApiStream::read(const char* function, bool all, std::shared_ptr<ApiFuture> future, void* buffer,
                     uint64_t bufferSize, std::size_t* readLength)
{
    auto self = shared_from_this();
    ApiArguments args{ApiArgument::pointer("stream", this), ApiArgument::pointer("future", future.get()),
                      ApiArgument::unsignedNumber("bufferSize", bufferSize)};
    auto log = ApiCallLogger::createAndLogCalled(getContext(), function, args);
    future->reset();
    runSyncVoid(getContext(), [self, future, log, all, buffer, bufferSize, readLength]() {
        auto done = [self, future, log, readLength](const boost::system::error_code& ec, std::size_t n) {
            *readLength = n;
            future->resolve(ec);
            log->logEndedWithErrorCodeAndArgs(ec, {ApiArgument::unsignedNumber("read", n)});
        };
        // The span only refers to the caller's memory, so both buffer and readLength have to stay
        // valid until the future resolves.
        std::span<uint8_t> span(static_cast<uint8_t*>(buffer), bufferSize);
        if (all) {
            self->stream_->asyncReadAll(span, std::move(done));
        } else {
            self->stream_->asyncReadSome(span, std::move(done));
        }
    });
}

void ApiStream::readAll(std::shared_ptr<ApiFuture> future, void* buffer, uint64_t bufferSize, std::size_t* readLength)
{
    read("velto_client_stream_read_all", true, std::move(future), buffer, bufferSize, readLength);
}

void ApiStream::readSome(std::shared_ptr<ApiFuture> future, void* buffer, uint64_t bufferSize, std::size_t* readLength)
{
    read("velto_client_stream_read_some", false, std::move(future), buffer, bufferSize, readLength);
}

void ApiStream::write(std::shared_ptr<ApiFuture> future, const void* data, uint64_t size)
{
    auto log = ApiCallLogger::createAndLogCalled(
        getContext(), "velto_client_stream_write",
        {ApiArgument::pointer("stream", this), ApiArgument::pointer("future", future.get()),
         ApiArgument::unsignedNumber("bufferLength", size)});
    // Only the pointer and the size are captured; no copy of the data is made here, so the caller
    // has to leave it in place until the future resolves.
    start(std::move(future), std::move(log), [data, size](streaming::Stream& stream, streaming::Stream::Handler done) {
        stream.asyncWrite(std::span<const uint8_t>(static_cast<const uint8_t*>(data), size), std::move(done));
    });
}

void ApiStream::close(std::shared_ptr<ApiFuture> future)
{
    auto log = ApiCallLogger::createAndLogCalled(
        getContext(), "velto_client_stream_close",
        {ApiArgument::pointer("stream", this), ApiArgument::pointer("future", future.get())});
    start(std::move(future), std::move(log), [](streaming::Stream& stream, streaming::Stream::Handler done) {
        stream.asyncClose(std::move(done));
    });
}

void ApiStream::abort()
{
    // Takes no future: the abort has no completion of its own to report.
    auto self = shared_from_this();
    runSyncVoid(getContext(), [self]() { self->stream_->abort(); });
}

void ApiStream::free()
{
    // A copy, because dropping self_ below may destroy this object together with the connection_
    // that getContext reads from.
    auto context = getContext();
    // Captures this and not a shared pointer: a copy held by the lambda could become the last
    // owner and move the destruction to wherever the lambda is destroyed. Until the reset, self_
    // keeps the object alive.
    runSyncVoid(context, [this]() {
        stream_->abort();
        // May destroy this object, here on the core thread.
        self_.reset();
    });
}

} // namespace velto::api

using velto::api::ApiConnection;
using velto::api::ApiFuture;
using velto::api::ApiStream;
using velto::apilog::ApiArgument;
using velto::apilog::ApiCallLogger;

namespace {

// Wraps a step that has no future, so its record can end as soon as the step returns.
void logged(VeltoClientStream* stream, const char* function, void (ApiStream::*step)())
{
    ApiStream* s = ApiStream::fromHandle(stream);
    // The context is copied because the step may be free, after which s must not be used; only
    // context, log and the arguments are touched from then on.
    auto context = s->getContext();
    auto log = ApiCallLogger::createAndLogCalled(context, function, {ApiArgument::pointer("stream", stream)});
    (s->*step)();
    log->logEnded();
}

} // namespace

extern "C" {

VeltoClientStream* velto_client_stream_new(VeltoClientConnection* connection)
{
    ApiConnection* c = ApiConnection::fromHandle(connection);
    auto log = ApiCallLogger::createAndLogCalled(c->getContext(), "velto_client_stream_new",
                                                 {ApiArgument::pointer("connection", connection)});
    // Takes a shared reference to the connection, so the caller may free the connection handle
    // first and the stream still works with a live object.
    auto object = std::make_shared<ApiStream>(c->shared_from_this());
    VeltoClientStream* handle = nullptr;
    if (object->init()) {
        // From here the object owns itself; otherwise it would be destroyed when the local pointer
        // goes out of scope at the return.
        object->setSelf(object);
        handle = ApiStream::toHandle(object.get());
    } else {
        // Destroyed on the core thread like every other owner of the stream.
        velto::api::postAndWait(c->getContext()->getCoreIoContext(), [&object]() { object.reset(); });
    }
    log->logEndedWithArgs({ApiArgument::pointer("stream", handle)});
    return handle;
}

void velto_client_stream_open(VeltoClientStream* stream, VeltoClientFuture* future, uint32_t port)
{
    ApiStream::fromHandle(stream)->open(ApiFuture::refFromHandle(future), port);
}

void velto_client_stream_read_all(VeltoClientStream* stream, VeltoClientFuture* future, void* buffer, size_t bufferSize,
                                  size_t* readLength)
{
    *readLength = 0;
    // The length is zeroed beforehand, so the caller reads 0 and not an old value until the
    // completion stores the count.
    ApiStream::fromHandle(stream)->readAll(ApiFuture::refFromHandle(future), buffer, bufferSize, readLength);
}

void velto_client_stream_read_some(VeltoClientStream* stream, VeltoClientFuture* future, void* buffer,
                                   size_t bufferSize, size_t* readLength)
{
    *readLength = 0;
    // Same rule as for the full read: 0 stands until the completion has written the real count.
    ApiStream::fromHandle(stream)->readSome(ApiFuture::refFromHandle(future), buffer, bufferSize, readLength);
}

void velto_client_stream_write(VeltoClientStream* stream, VeltoClientFuture* future, const void* buffer,
                               size_t bufferSize)
{
    ApiStream::fromHandle(stream)->write(ApiFuture::refFromHandle(future), buffer, bufferSize);
}

void velto_client_stream_close(VeltoClientStream* stream, VeltoClientFuture* future)
{
    ApiStream::fromHandle(stream)->close(ApiFuture::refFromHandle(future));
}

void velto_client_stream_abort(VeltoClientStream* stream)
{
    logged(stream, "velto_client_stream_abort", &ApiStream::abort);
}

void velto_client_stream_stop(VeltoClientStream* stream)
{
    // Does the same as the abort call; only the name in the record differs. The handle stays valid
    // and still has to be freed.
    logged(stream, "velto_client_stream_stop", &ApiStream::abort);
}

void velto_client_stream_free(VeltoClientStream* stream)
{
    logged(stream, "velto_client_stream_free", &ApiStream::free);
}

} // extern "C"
