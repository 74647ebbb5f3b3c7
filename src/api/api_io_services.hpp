#pragma once

#include <util/io_service.hpp>
#include <util/logger.hpp>

#include <functional>
#include <future>
#include <memory>
#include <mutex>

namespace velto::api {

// The core and callback I/O services of a client context and their once-only stop.
class ApiIoServices {
public:
    explicit ApiIoServices(std::shared_ptr<log::Logger> logger);
    ~ApiIoServices();
    ApiIoServices(const ApiIoServices&) = delete;
    ApiIoServices& operator=(const ApiIoServices&) = delete;

    const std::shared_ptr<IoService>& core() const { return core_; }
    const std::shared_ptr<IoService>& callbacks() const { return callbacks_; }

    // Posts to the callback thread. Once that thread has stopped for good the
    // handler is dropped (false), so nothing it holds is kept alive.
    bool postCallback(std::function<void()> handler);

    void stop();

private:
    void reportLiveObjects();

    std::shared_ptr<IoService> core_;
    std::shared_ptr<IoService> callbacks_;
    std::shared_ptr<log::Logger> logger_;
    std::promise<int> stopDone_;
    std::mutex mutex_;
    bool stopStarted_ = false;
    std::mutex callbackMutex_;
    bool callbacksStopped_ = false;
};

} // namespace velto::api
