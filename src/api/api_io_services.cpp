/*
 * Owns the two I/O services behind a client and takes them down in a fixed order. The core stops
 * first, then the callback service, whose unrun handlers are dropped. One mutex lets a single stop
 * run at a time, and a second one orders postCallback against the final drop.
 */
#include "api_io_services.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <thread>

namespace velto::api {

ApiIoServices::ApiIoServices(std::shared_ptr<log::Logger> logger)
    : core_(IoService::create("velto_client")),
      callbacks_(IoService::create("velto_client_callback")),
      logger_(std::move(logger))
{
}

ApiIoServices::~ApiIoServices()
{
    stop();
}

bool ApiIoServices::postCallback(std::function<void()> handler)
{
    // Held across the post, so a handler is either queued before stop drops the queue or refused;
    // none slips in after the drop.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    if (callbacksStopped_) {
        return false;
    }
    boost::asio::post(callbacks_->getIoContext(), std::move(handler));
    return true;
}

void ApiIoServices::reportLiveObjects()
{
    for (const auto& [name, count] : logger_->getLiveObjects()) {
        VELTO_LOG_WARN(logger_, "context", "Object still alive when quitting name: {} count: {}", name, count);
    }
}

void ApiIoServices::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A concurrent caller waits on mutex_ until the first stop is over and then returns here; a
    // second set_value on the promise would throw.
    if (stopStarted_) {
        return;
    }
    stopStarted_ = true;

    // Logs what is still alive if the core is slow to stop: a stop of 3 s gets its report after 1
    // s, while it is still running.
    std::thread watchdog([this, done = stopDone_.get_future()]() {
        if (done.wait_for(std::chrono::seconds(1)) == std::future_status::timeout) {
            reportLiveObjects();
        }
    });
    core_->stop();
    core_->restart();
    stopDone_.set_value(1);

    callbacks_->stop();
    {
        // Callbacks still queued would hold their futures, and through them
        // the client context, for ever: drop them unrun.
        std::lock_guard<std::mutex> callbackLock(callbackMutex_);
        callbacksStopped_ = true;
        callbacks_->releasePendingHandlers();
    }
    // The thread uses this, so it has to end before stop, and with it the destructor, can return.
    watchdog.join();
}

} // namespace velto::api
