#pragma once

#include "api_connection.hpp"

#include <velto_client.h>

#include <streaming_cpp/stream.hpp>
#include <util/object_tracker.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velto::apilog {
class ApiCallLogger;
}

namespace velto::api {

class ApiFuture;

// The object behind a VeltoClientStream handle: one core stream of a
// connection. The stream field is touched on the core thread only.
class ApiStream : public std::enable_shared_from_this<ApiStream> {
public:
    explicit ApiStream(std::shared_ptr<ApiConnection> connection);

    static VeltoClientStream* toHandle(ApiStream* s) { return reinterpret_cast<VeltoClientStream*>(s); }
    static ApiStream* fromHandle(VeltoClientStream* s) { return reinterpret_cast<ApiStream*>(s); }

    const std::shared_ptr<ApiContext>& getContext() const { return connection_->getContext(); }
    void setSelf(std::shared_ptr<ApiStream> self) { self_ = std::move(self); }

    // Makes the core stream; false when the connection can give no more.
    bool init();
    void open(std::shared_ptr<ApiFuture> future, uint32_t port);
    void readAll(std::shared_ptr<ApiFuture> future, void* buffer, uint64_t bufferSize, std::size_t* readLength);
    void readSome(std::shared_ptr<ApiFuture> future, void* buffer, uint64_t bufferSize, std::size_t* readLength);
    void write(std::shared_ptr<ApiFuture> future, const void* data, uint64_t size);
    void close(std::shared_ptr<ApiFuture> future);
    void abort();
    void free();

private:
    // Starts a stream operation on the core thread; its completion resolves
    // the future and ends the call's log record.
    void start(std::shared_ptr<ApiFuture> future, std::shared_ptr<apilog::ApiCallLogger> log,
               std::function<void(streaming::Stream&, streaming::Stream::Handler)> operation);
    void read(const char* function, bool all, std::shared_ptr<ApiFuture> future, void* buffer, uint64_t bufferSize,
              std::size_t* readLength);

    std::shared_ptr<ApiConnection> connection_;
    std::shared_ptr<streaming::Stream> stream_;
    std::shared_ptr<ApiStream> self_;
    util::ObjectTracker tracker_;
};

} // namespace velto::api
