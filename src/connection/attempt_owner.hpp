#pragma once
// What an attempt of a connect may do to the connection it works for. The
// connection installs both functions; they hold the connection weakly.

#include <connection/channel.hpp>

#include <functional>
#include <memory>

namespace velto::connection {

struct AttemptOwner {
    // A channel the attempt found: the connection gives it an id and hands it to the link.
    std::function<void(std::shared_ptr<Channel>)> addChannel;
    // The attempt moved on; the connect sequence looks again whether the connect can still succeed.
    std::function<void()> progress;
};

} // namespace velto::connection
