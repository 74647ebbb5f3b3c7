/*
 * Starts the stream's operations in the C library and hands back a future for each; abort is the
 * exception and returns nothing. readAll and readSome differ only in the C function they pass to
 * read.
 */
#include "stream_impl.hpp"

#include "future_impl.hpp"

namespace velto::client {

StreamImpl::~StreamImpl() { velto_client_stream_free(stream_); }

std::shared_ptr<FutureVoid> StreamImpl::open(uint32_t streamPort)
{
    return startOperation(context_,
                          [this, streamPort](VeltoClientFuture* f) { velto_client_stream_open(stream_, f, streamPort); });
}

std::shared_ptr<FutureBuffer> StreamImpl::read(ReadFunction function, size_t max)
{
    // The buffer and the length cell belong to the future, which keeps them
    // for the library until the read has ended, even when dropped.
    ReadTarget target{std::make_shared<std::vector<uint8_t>>(max), std::make_shared<size_t>(0)};
    auto future = std::make_shared<FutureBufferImpl>(detail::newLibraryFuture(context_), target);
    // The buffer is max bytes long from the start, so its size does not tell how much was read;
    // that is what the separate length cell, starting at 0, is for.
    function(stream_, future->handle(), target.buffer->data(), max, target.length.get());
    return future;
}

std::shared_ptr<FutureBuffer> StreamImpl::readAll(size_t max) { return read(&velto_client_stream_read_all, max); }

std::shared_ptr<FutureBuffer> StreamImpl::readSome(size_t max) { return read(&velto_client_stream_read_some, max); }

std::shared_ptr<FutureVoid> StreamImpl::write(const std::vector<uint8_t>& data)
{
    // The caller may change or destroy its vector once write returns, so the library is pointed at
    // a copy. The lambda only refers to that copy, which is why startOperation receives it as
    // well.
    auto copy = std::make_shared<const std::vector<uint8_t>>(data);
    return startOperation(
        context_, [this, &copy](VeltoClientFuture* f) { velto_client_stream_write(stream_, f, copy->data(), copy->size()); },
        copy);
}

std::shared_ptr<FutureVoid> StreamImpl::close()
{
    return startOperation(context_, [this](VeltoClientFuture* f) { velto_client_stream_close(stream_, f); });
}

void StreamImpl::abort() { velto_client_stream_abort(stream_); }

} // namespace velto::client
