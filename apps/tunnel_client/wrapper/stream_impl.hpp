// A reliable stream to a stream listener of the device.
#pragma once

#include "velto_client_objects.hpp"

namespace velto::client {

// Owns the library stream: the destructor frees it, and copying is deleted because two objects
// would otherwise free the same handle.
class StreamImpl : public Stream {
public:
    StreamImpl(VeltoClientStream* stream, VeltoClient* context) : stream_(stream), context_(context) {}
    ~StreamImpl() override;
    StreamImpl(const StreamImpl&) = delete;
    StreamImpl& operator=(const StreamImpl&) = delete;

    std::shared_ptr<FutureVoid> open(uint32_t streamPort) override;
    std::shared_ptr<FutureBuffer> readAll(size_t max) override;
    std::shared_ptr<FutureBuffer> readSome(size_t max) override;
    std::shared_ptr<FutureVoid> write(const std::vector<uint8_t>& data) override;
    std::shared_ptr<FutureVoid> close() override;
    void abort() override;

private:
    using ReadFunction = void (*)(VeltoClientStream*, VeltoClientFuture*, void*, size_t, size_t*);
    // The two C read functions share one signature, so a pointer to either can be passed here.
    std::shared_ptr<FutureBuffer> read(ReadFunction function, size_t max);

    VeltoClientStream* stream_;
    // Needed to make the future of each operation; not freed by this class.
    VeltoClient* context_;
};

} // namespace velto::client
