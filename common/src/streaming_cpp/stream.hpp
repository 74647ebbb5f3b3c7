#pragma once
// The handle of one stream that the stream layer gives out. Dropping the last
// handle aborts the stream, which resets it at the peer when it is open.

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace velto::streaming {

class StreamImpl;

class Stream {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;
    using ReadHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

    explicit Stream(std::shared_ptr<StreamImpl> impl);
    virtual ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    virtual void asyncAccept(Handler handler);
    virtual void asyncOpen(uint32_t port, Handler handler);
    // Completes with a full buffer, or early with what was read when the
    // stream ends or fails; the next read then reports the end or the failure.
    virtual void asyncReadAll(std::span<uint8_t> buffer, ReadHandler handler);
    virtual void asyncReadSome(std::span<uint8_t> buffer, ReadHandler handler);
    virtual void asyncWrite(std::span<const uint8_t> data, Handler handler);
    virtual void asyncClose(Handler handler);
    virtual uint32_t getPort();
    virtual void abort();
    virtual void stop();
    virtual bool usesNonce();

private:
    std::shared_ptr<StreamImpl> impl_;
};

} // namespace velto::streaming
