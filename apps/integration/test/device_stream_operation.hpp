#pragma once
// Stream operations on the device from an application thread, for the test
// and benchmark tree: the runtime's stream contract arms them under the
// device lock, and they are waited for outside it.

#include <api/velto_device_internal.h>
#include <core/vc_stream.h>

#include <velto_device.h>

namespace velto::integration {

class DeviceLock {
public:
    explicit DeviceLock(VeltoDevice* device) : device_(device) { velto_device_lock(device_); }
    ~DeviceLock() { velto_device_unlock(device_); }
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

private:
    VeltoDevice* device_;
};

// Runs the arming step and the stream's pump under the lock, or fails the
// future at once when the stream is released or aborted; then waits for the
// core to resolve the future. released is read under the lock.
template <typename Arm>
VeltoDeviceError streamOperation(VeltoDevice* device, vc_stream* stream, VeltoDeviceFuture* future,
                                 const bool& released, Arm arm)
{
    velto_device_future_reset(future);
    {
        DeviceLock lock(device);
        if (released || stream->stopped) {
            velto_device_future_resolve(future, VELTO_DEVICE_ABORTED);
        } else {
            arm();
            vc_stream_handle_state(stream);
        }
    }
    return velto_device_future_wait(future);
}

} // namespace velto::integration
