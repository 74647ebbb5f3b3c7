#pragma once
// Our device as the server side of a benchmark, in its side process
// (bench_side.hpp): set up and started by the benchmark's serve function,
// which returns what must stay alive while the device serves (nothing when
// the set-up failed), reported by its port, and torn down in reverse order
// once the benchmark is done.

#include "integration_support.hpp"

#include <memory>

namespace velto_bench {

template <typename Answer, typename Wait, typename Serve>
void serveLoopbackDevice(Answer answer, Wait wait, Serve serve)
{
    auto device = std::make_unique<velto::integration::LoopbackDevice>();
    std::shared_ptr<void> held = device->device != nullptr ? serve(*device) : nullptr;
    answer(held ? device->localPort : 0);
    if (held) {
        wait();
    }
    held.reset();
    device.reset();
}

// The usual serve step: start the device, then add what serves on it.
template <typename Services>
auto startThen(Services services)
{
    return [services](velto::integration::LoopbackDevice& device) -> std::shared_ptr<void> {
        if (device.start() != VELTO_DEVICE_OK) {
            return nullptr;
        }
        return services(device);
    };
}

}  // namespace velto_bench
