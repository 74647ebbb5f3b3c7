#pragma once
// The device side of tests against the test attach service: aiming a device
// at it (trusting the test authority in place of the built-in one, with short
// waits), cutting a wait short, and the device events in the order raised.

#include "attach_test_server.h"
#include "device_fixture.h"

#include <api/velto_device_internal.h>

#include <velto_device.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace velto_test {

// Before start: the attach service on 127.0.0.1:port, whose certificate
// chains to `ca`, and the retry and access-denied waits in place of 10 s and
// one hour.
inline void aimAtAttachServer(VeltoDevice* device, const TestCa& ca, uint16_t port, uint32_t retryWaitMs,
                              uint32_t accessDeniedWaitMs)
{
    velto_device_set_server_url(device, "127.0.0.1");
    velto_device_set_server_port(device, port);
    velto_device_lock(device);
    device->pl.dtlsCli.vptr->set_root_certs(&device->pl.dtlsCli, ca.certificatePem().c_str());
    device->core.attacher.retryWaitMs = retryWaitMs;
    device->core.attacher.accessDeniedWaitMs = accessDeniedWaitMs;
    velto_device_unlock(device);
}

// Ends the attacher's retry or access-denied wait now.
inline void endAttachWait(VeltoDevice* device)
{
    velto_device_lock(device);
    vp_event_queue_post_timed(&device->pl.eq, device->core.attacher.reattachTimer, 0);
    velto_device_unlock(device);
}

// Device events in the order they were raised.
class DeviceEvents : private ListenerLoop {
public:
    explicit DeviceEvents(VeltoDevice* device) : ListenerLoop(device)
    {
        velto_device_device_events_init_listener(device, listener_);
        arm();
    }
    ~DeviceEvents() { stop(); }
    // Waits until `n` events have come; false after the timeout.
    bool waitForCount(size_t n, int timeoutMs = 15000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= n; });
    }
    std::vector<int> all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    // Without the socket events that closing the device raises as well.
    std::vector<int> withoutSocketEvents()
    {
        std::vector<int> out;
        for (int e : all()) {
            if (e != VELTO_DEVICE_EVENT_PLATFORM_FAILURE) {
                out.push_back(e);
            }
        }
        return out;
    }
    bool waitFor(int event, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return std::find(events_.begin(), events_.end(), event) != events_.end();
        });
    }

private:
    void arm()
    {
        velto_device_listener_device_event(listener_, future_, &event_);
        velto_device_future_set_callback(future_, &DeviceEvents::done, this);
    }
    static void done(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
    {
        DeviceEvents* self = static_cast<DeviceEvents*>(userData);
        if (self->ended(ec)) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back(self->event_);
            self->cv_.notify_all();
        }
        self->arm();
    }
    VeltoDeviceEvent event_ = -1;
    std::vector<int> events_;
};

}  // namespace velto_test
