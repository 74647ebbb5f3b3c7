#pragma once

#include "logger.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace velto::util {

// Member of every long-lived core object: logs its creation and destruction and
// keeps the per-class live count of the logger.
class ObjectTracker {
public:
    ObjectTracker(std::shared_ptr<log::Logger> logger, std::string name)
        : logger_(std::move(logger)), name_(std::move(name))
    {
        VELTO_LOG_TRACE(logger_, "object_tracker", "Object created {}", name_);
        if (logger_) {
            logger_->objectCreated(name_);
        }
    }
    ~ObjectTracker()
    {
        VELTO_LOG_TRACE(logger_, "object_tracker", "Object destroyed {}", name_);
        if (logger_) {
            logger_->objectDestroyed(name_);
        }
    }
    ObjectTracker(const ObjectTracker&) = delete;
    ObjectTracker& operator=(const ObjectTracker&) = delete;

    const std::string& name() const { return name_; }

private:
    std::shared_ptr<log::Logger> logger_;
    std::string name_;
};

} // namespace velto::util
