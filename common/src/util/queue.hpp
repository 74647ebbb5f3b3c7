#pragma once
// First-in first-out queue on one executor that hands its items, one at a time
// and in order, to a single asynchronous waiter.

#include "common_error.hpp"
#include "error_category.hpp"
#include "io_service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <functional>
#include <limits>
#include <memory>

namespace velto {

class QueueError : public util::TableErrorCategory {
public:
    enum Code : int { ok = 0, queue_full = 1, operation_in_progress = 2 };
    static const QueueError& instance();

private:
    QueueError();
};

boost::system::error_code make_error_code(QueueError::Code e);

template <typename T>
class Queue {
public:
    using WaitHandler = std::function<void(const boost::system::error_code&, const T&)>;
    using PushHandler = std::function<void(const boost::system::error_code&)>;

    explicit Queue(boost::asio::any_io_executor executor)
        : executor_(std::move(executor)), alive_(std::make_shared<bool>(true))
    {
    }
    ~Queue()
    {
        *alive_ = false;
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    void push(T item, PushHandler handler)
    {
        boost::asio::post(executor_, [alive = alive_, self = this, item = std::move(item),
                                      handler = std::move(handler)]() mutable {
            if (*alive) {
                self->pushStep(std::move(item), handler);
            }
        });
    }

    // The wait, and the stop's end of it, follow the call that made them
    // (IoService::postFollowUp), so that its refusal or the item already
    // queued is done before the caller's next call. Pushes and the close keep
    // the order of the posts, behind the items posted before them.
    void waitForItem(WaitHandler handler)
    {
        IoService::postFollowUp(executor_, [alive = alive_, self = this, handler = std::move(handler)]() mutable {
            if (*alive) {
                self->waitStep(std::move(handler));
            }
        });
    }

    void stop()
    {
        if (stopped_) {
            return;
        }
        stopped_ = true;
        if (waiter_) {
            // Not tied to alive_: the waiter learns of the stop even if the queue is gone.
            IoService::postFollowUp(executor_, [w = std::move(waiter_)]() {
                w(make_error_code(CommonError::stopped), T{});
            });
            waiter_ = nullptr;
        }
        std::deque<T> empty;
        items_.swap(empty);
    }

    void close()
    {
        closed_ = true;
        boost::asio::post(executor_, [alive = alive_, self = this]() {
            if (*alive) {
                self->deliver();
            }
        });
    }

    void setMaxSize(std::size_t n)
    {
        maxSize_ = n;
        while (items_.size() > maxSize_) {
            items_.pop_front();
        }
    }

    std::size_t size() const { return items_.size(); }
    bool isStopped() const { return stopped_; }

private:
    void pushStep(T item, const PushHandler& handler)
    {
        if (stopped_ || closed_) {
            if (handler) {
                handler(make_error_code(CommonError::stopped));
            }
            return;
        }
        if (items_.size() < maxSize_) {
            items_.push_back(std::move(item));
            if (handler) {
                handler(make_error_code(QueueError::ok));
            }
            deliver();
        } else if (handler) {
            handler(make_error_code(QueueError::queue_full));
        }
    }

    void waitStep(WaitHandler handler)
    {
        if (stopped_) {
            handler(make_error_code(CommonError::stopped), T{});
            return;
        }
        if (waiter_) {
            handler(make_error_code(CommonError::operation_in_progress), T{});
            return;
        }
        waiter_ = std::move(handler);
        deliver();
    }

    void deliver()
    {
        if (!items_.empty() && waiter_) {
            WaitHandler w = std::move(waiter_);
            waiter_ = nullptr;
            T item = std::move(items_.front());
            items_.pop_front();
            w(make_error_code(QueueError::ok), item);
        } else if (closed_ && waiter_) {
            WaitHandler w = std::move(waiter_);
            waiter_ = nullptr;
            w(make_error_code(CommonError::stopped), T{});
        }
    }

    WaitHandler waiter_;
    std::deque<T> items_;
    std::size_t maxSize_ = std::numeric_limits<std::size_t>::max();
    boost::asio::any_io_executor executor_;
    std::shared_ptr<bool> alive_;
    bool stopped_ = false;
    bool closed_ = false;
};

} // namespace velto

VELTO_ERROR_ENUM(velto::QueueError::Code)
