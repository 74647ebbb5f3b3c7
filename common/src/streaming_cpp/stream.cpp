/*
 * Passes every operation on to a shared StreamImpl and adds one thing of its own: destroying the
 * handle aborts the stream. stop and abort do the same, and a repeated abort returns at once, so
 * an explicit one before destruction is harmless. impl_ must not be null, because even the
 * destructor uses it.
 */
#include "stream.hpp"

#include "stream_impl.hpp"

namespace velto::streaming {

Stream::Stream(std::shared_ptr<StreamImpl> impl) : impl_(std::move(impl)) {}

Stream::~Stream()
{
    impl_->abort();
}

void Stream::asyncAccept(Handler handler)
{
    impl_->asyncAccept(std::move(handler));
}

void Stream::asyncOpen(uint32_t port, Handler handler)
{
    impl_->asyncOpen(port, std::move(handler));
}

void Stream::asyncReadAll(std::span<uint8_t> buffer, ReadHandler handler)
{
    impl_->asyncReadAll(buffer, std::move(handler));
}

void Stream::asyncReadSome(std::span<uint8_t> buffer, ReadHandler handler)
{
    impl_->asyncReadSome(buffer, std::move(handler));
}

void Stream::asyncWrite(std::span<const uint8_t> data, Handler handler)
{
    impl_->asyncWrite(data, std::move(handler));
}

void Stream::asyncClose(Handler handler)
{
    impl_->asyncClose(std::move(handler));
}

uint32_t Stream::getPort()
{
    return impl_->getPort();
}

void Stream::abort()
{
    impl_->abort();
}

void Stream::stop()
{
    impl_->abort();
}

bool Stream::usesNonce()
{
    return impl_->usesNonce();
}

} // namespace velto::streaming
