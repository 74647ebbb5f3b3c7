#pragma once
// Link timers on a virtual clock. Nothing fires by itself: the test moves the
// clock to the next armed deadline and runs that timer, and OpenSSL's DTLS
// timer (through OpenSslTestClock) sees the same time.

#include <connection/link_timers.hpp>
#include <dtls_openssl/test/openssl_test_clock.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velto::testing {

class VirtualLinkTimers : public connection::LinkTimers {
public:
    TimePoint now() override { return clock_.now(); }

    std::unique_ptr<Timer> makeTimer() override
    {
        auto slot = std::make_shared<Slot>();
        slots_.push_back(slot);
        return std::make_unique<VirtualTimer>(slot, armCount_);
    }

    // The earliest armed deadline, if any.
    std::optional<TimePoint> nextDeadline()
    {
        auto slot = earliest();
        return slot ? slot->deadline : std::nullopt;
    }

    // Moves the clock to the earliest deadline no later than `limit` and runs
    // that timer; false when none is armed that early.
    bool runNext(TimePoint limit)
    {
        auto slot = earliest();
        if (!slot || *slot->deadline > limit) {
            return false;
        }
        clock_.set(*slot->deadline);
        slot->deadline.reset();
        auto handler = std::move(slot->handler);
        handler();
        return true;
    }

    void advanceTo(TimePoint t) { clock_.set(t); }

private:
    struct Slot {
        std::optional<TimePoint> deadline;
        Handler handler;
        uint64_t order = 0;
    };

    class VirtualTimer : public Timer {
    public:
        VirtualTimer(std::shared_ptr<Slot> slot, uint64_t& armCount) : slot_(std::move(slot)), armCount_(armCount) {}
        ~VirtualTimer() override { cancel(); }
        void arm(TimePoint deadline, Handler handler) override
        {
            slot_->deadline = deadline;
            slot_->handler = std::move(handler);
            slot_->order = ++armCount_;
        }
        void cancel() override
        {
            slot_->deadline.reset();
            slot_->handler = nullptr;
        }

    private:
        std::shared_ptr<Slot> slot_;
        uint64_t& armCount_;
    };

    // Timers armed for the same time run in the order they were armed.
    std::shared_ptr<Slot> earliest()
    {
        std::shared_ptr<Slot> best;
        for (auto it = slots_.begin(); it != slots_.end();) {
            auto slot = it->lock();
            if (!slot) {
                it = slots_.erase(it);
                continue;
            }
            if (slot->deadline && (!best || *slot->deadline < *best->deadline ||
                                   (*slot->deadline == *best->deadline && slot->order < best->order))) {
                best = slot;
            }
            ++it;
        }
        return best;
    }

    OpenSslTestClock clock_;
    std::vector<std::weak_ptr<Slot>> slots_;
    uint64_t armCount_ = 0;
};

} // namespace velto::testing
