#pragma once
// Runs an I/O context on the test's thread until a condition holds.

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace velto::testing {

// Runs `io` until `done()` holds (true) or `limit` has passed (false), in
// slices of at most 5 ms, so that `done` may also watch what other threads
// change. A slice runs to its end even when `done` holds sooner.
template <typename Done>
bool runIoUntil(boost::asio::io_context& io, Done done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        // A context that ran out of work stops; work posted later needs a restart.
        io.restart();
        const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5));
        if (io.run_for(slice) == 0 && io.stopped()) {
            // Nothing to run yet: do not spin while another thread prepares work.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

} // namespace velto::testing
