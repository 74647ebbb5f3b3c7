// The sends of the libevent platform's UDP sockets: what the kernel has no
// room for is never reported as sent and then lost, and a burst's first
// datagram goes out at once while the rest go together.

#include "libevent_platform.h"

#include <modules/event_queue/thread_event_queue.h>
#include <modules/libevent/vm_libevent_udp_backlog.h>
#include <modules/libevent/vm_libevent_udp_send_batch.h>
#include <util/vu_drops.h>

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>

namespace {

using Bytes = std::vector<uint8_t>;

// Stands in for the kernel behind the platform's sends: passes them on, or
// answers that the socket has no room, for the batch's sendmmsg and for
// single sends each; counts the calls.
struct Kernel {
    static std::atomic<bool> refuseBatches;
    static std::atomic<bool> refuseSingles;
    static std::atomic<int> batchCalls;
    static std::atomic<int> singleCalls;

    static void reset()
    {
        refuseBatches = refuseSingles = false;
        batchCalls = singleCalls = 0;
    }
    static int sendmmsgCall(int fd, mmsghdr* messages, unsigned int count, int flags)
    {
        batchCalls++;
        if (refuseBatches) {
            errno = EAGAIN;
            return -1;
        }
        return sendmmsg(fd, messages, count, flags);
    }
    static ssize_t sendmsgCall(int fd, const msghdr* message, int flags)
    {
        singleCalls++;
        if (refuseSingles) {
            errno = ENOBUFS;
            return -1;
        }
        return sendmsg(fd, message, flags);
    }
};
std::atomic<bool> Kernel::refuseBatches{false};
std::atomic<bool> Kernel::refuseSingles{false};
std::atomic<int> Kernel::batchCalls{0};
std::atomic<int> Kernel::singleCalls{0};

// A sender that keeps what the socket has no room for, in order, as a UDP
// tunnel flow does: behind what it keeps already a datagram waits its turn,
// and what the platform gives back goes in front.
struct Owner {
    vp_udp* udp = nullptr;
    vp_udp_socket* sock = nullptr;
    vp_udp_endpoint to{};
    std::deque<Bytes> kept;
    int givenBack = 0;
    std::vector<vc_error> answers;

    static void giveBack(void* owner, const uint8_t* data, uint16_t length)
    {
        Owner* o = static_cast<Owner*>(owner);
        o->kept.emplace_front(data, data + length);
        o->givenBack++;
    }
    vc_error trySend(const Bytes& d) { return vp_udp_try_send_to(udp, sock, &to, d.data(), (uint16_t)d.size()); }
    void send(const Bytes& d)
    {
        if (!kept.empty()) {
            kept.push_back(d);
            return;
        }
        vc_error ec = trySend(d);
        answers.push_back(ec);
        if (ec == VC_EC_AGAIN) {
            kept.push_back(d);
        }
    }
    void resend()
    {
        while (!kept.empty() && trySend(kept.front()) != VC_EC_AGAIN) {
            kept.pop_front();
        }
    }
};

// Completions of sends, each recording the order it came in and its result.
struct Sends {
    struct One {
        Sends* sends = nullptr;
        size_t index = 0;
        vp_completion_event completion{};
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<size_t, vc_error>> done;
    std::vector<std::unique_ptr<One>> ones;

    static void completed(vc_error ec, void* userData)
    {
        One* one = static_cast<One*>(userData);
        std::lock_guard<std::mutex> guard(one->sends->mutex);
        one->sends->done.emplace_back(one->index, ec);
        one->sends->cv.notify_all();
    }
    vp_completion_event* add(vp_platform& pl, vp_ref* ref)
    {
        ones.push_back(std::make_unique<One>());
        One* one = ones.back().get();
        one->sends = this;
        one->index = ones.size() - 1;
        EXPECT_EQ(vp_completion_event_init(&pl.eq, &one->completion, &completed, one, ref), VC_EC_OK);
        return &one->completion;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return done.size();
    }
    // The completions so far once there are n of them, or within 5 s.
    std::vector<std::pair<size_t, vc_error>> waitFor(size_t n)
    {
        std::unique_lock<std::mutex> guard(mutex);
        cv.wait_for(guard, std::chrono::seconds(5), [&] { return done.size() >= n; });
        return done;
    }
    void deinit(velto_device_mutex* lock)
    {
        velto_device_threads_mutex_lock(lock);
        for (auto& one : ones) {
            vp_completion_event_deinit(&one->completion);
        }
        velto_device_threads_mutex_unlock(lock);
    }
};

Bytes tagged(uint8_t round, uint8_t i)
{
    return Bytes{round, i, (uint8_t)(i ^ 0x5A)};
}

class UdpSends : public libevent_test::LibeventPlatform {
protected:
    void SetUp() override
    {
        LibeventPlatform::SetUp();
        Kernel::reset();
        locked([&] {
            // Every send of the platform goes through the stand-in.
            platform->shared.udpSendBatch = vm_libevent_udp_send_batch_new();
            ASSERT_NE(platform->shared.udpSendBatch, nullptr);
            platform->shared.udpSendBatch->calls = {&Kernel::sendmmsgCall, &Kernel::sendmsgCall};
            ASSERT_EQ(vp_event_queue_create_event(&pl.eq, &Task::run, &task, &taskEvent), VC_EC_OK);
            ASSERT_EQ(vp_event_queue_create_event(&pl.eq, &Task::run, &next, &nextEvent), VC_EC_OK);
        });
        init(bind);
        uint16_t port = 0;
        sock = boundWithPort(bind, &port);
        peer = loopbackSocket(&peerAddress);
        to.ip.type = VP_IPV4;
        memcpy(to.ip.ip, &peerAddress.sin_addr, 4);
        to.port = ntohs(peerAddress.sin_port);
        owner.udp = &pl.udp;
        owner.sock = sock;
        owner.to = to;
    }
    void TearDown() override
    {
        locked([&] {
            if (sock != nullptr) {
                vp_udp_destroy(&pl.udp, sock);
            }
            vp_event_queue_destroy_event(&pl.eq, taskEvent);
            vp_event_queue_destroy_event(&pl.eq, nextEvent);
        });
        close(peer);
        deinit(bind);
        LibeventPlatform::TearDown();
    }

    // Runs f on the event-queue worker in one of its turns; returns once the
    // turn has ended.
    void inTurn(std::function<void()> f)
    {
        {
            std::lock_guard<std::mutex> guard(task.mutex);
            task.f = std::move(f);
            task.done = false;
        }
        vp_event_queue_post(&pl.eq, taskEvent);
        std::unique_lock<std::mutex> guard(task.mutex);
        ASSERT_TRUE(task.cv.wait_for(guard, std::chrono::seconds(5), [&] { return task.done; }));
        guard.unlock();
        locked([] {});  // the worker lets go of the lock when its turn ends
    }
    void holdFor(uint32_t microseconds)
    {
        locked([&] { platform->shared.holdUs = microseconds; });
    }

    // The next n datagrams at the peer, each within two seconds.
    std::vector<Bytes> receive(size_t n) { return receiveDatagrams(peer, n, 2000, 2000); }
    bool peerHasOne(int milliseconds)
    {
        pollfd p{peer, POLLIN, 0};
        return poll(&p, 1, milliseconds) > 0;
    }

    struct Task {
        std::function<void()> f;
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        static void run(void* data)
        {
            Task* t = static_cast<Task*>(data);
            std::function<void()> f;
            {
                std::lock_guard<std::mutex> guard(t->mutex);
                f = t->f;
            }
            f();
            std::lock_guard<std::mutex> guard(t->mutex);
            t->done = true;
            t->cv.notify_all();
        }
        // Whether it ran within five seconds.
        bool waitDone()
        {
            std::unique_lock<std::mutex> guard(mutex);
            return cv.wait_for(guard, std::chrono::seconds(5), [&] { return done; });
        }
    };

    Waiter bind;
    vp_udp_socket* sock = nullptr;
    int peer = -1;
    sockaddr_in peerAddress{};
    vp_udp_endpoint to{};
    Owner owner;
    Task task;
    vp_event* taskEvent = nullptr;
    // An event that a task posts for the worker to run next.
    Task next;
    vp_event* nextEvent = nullptr;
};

// A try-send goes out at once when the socket takes it. One that finds no
// room answers "again", and so does the next without asking the kernel,
// until a send wait, which completes once the socket is writable; both end
// with the socket.
TEST_F(UdpSends, TrySendAnswersAgainUntilTheSendWaitAndEndsWithTheSocket)
{
    Waiter writable, aborted;
    init(writable);
    init(aborted);
    locked([&] { EXPECT_EQ(owner.trySend({1, 2, 3}), VC_EC_OK); });
    EXPECT_EQ(receive(1), std::vector<Bytes>{Bytes({1, 2, 3})});
    locked([&] { vp_udp_async_send_wait(&pl.udp, sock, &writable.completion); });
    EXPECT_EQ(writable.wait(), VC_EC_OK) << "a socket with room completes the wait at once";

    Kernel::refuseSingles = true;
    locked([&] {
        EXPECT_EQ(owner.trySend({4}), VC_EC_AGAIN);
        EXPECT_EQ(owner.trySend({5}), VC_EC_AGAIN);
    });
    EXPECT_EQ(Kernel::singleCalls.load(), 2) << "the second knew without a system call";
    Kernel::refuseSingles = false;
    locked([&] { vp_udp_async_send_wait(&pl.udp, sock, &writable.completion); });
    EXPECT_EQ(writable.wait(2), VC_EC_OK);
    locked([&] { EXPECT_EQ(owner.trySend({6}), VC_EC_OK); });
    EXPECT_EQ(receive(1), std::vector<Bytes>{Bytes({6})});
    EXPECT_FALSE(peerHasOne(50)) << "nothing refused went out";

    locked([&] {
        vp_udp_abort(&pl.udp, sock);
        EXPECT_EQ(owner.trySend({7}), VC_EC_ABORTED);
        vp_udp_async_send_wait(&pl.udp, sock, &aborted.completion);
    });
    EXPECT_EQ(aborted.wait(), VC_EC_ABORTED);
    deinit(writable);
    deinit(aborted);
}

// Try-sends of a turn that the platform held and the kernel then had no room
// for come back to their sender, in order; once the socket is writable they
// all arrive, in order, and nothing was dropped.
TEST_F(UdpSends, HeldTrySendsTheKernelRefusesComeBackAndAllArriveInOrder)
{
    Waiter writable;
    init(writable);
    holdFor(1000000);  // everything after a send is held, however slow the machine
    locked([&] { vp_udp_set_give_back(&pl.udp, sock, &Owner::giveBack, &owner); });
    const uint64_t drops = vu_drops_total();
    for (uint8_t n : {3, 32}) {
        SCOPED_TRACE(n);
        // A lead first, so that the burst comes while the socket has just sent.
        const Bytes lead = tagged(n, 0xFF);
        inTurn([&] { owner.send(lead); });
        EXPECT_EQ(receive(1), std::vector<Bytes>{lead});

        std::vector<Bytes> burst;
        for (uint8_t i = 0; i < n; i++) {
            burst.push_back(tagged(n, i));
        }
        Kernel::refuseBatches = true;
        locked([&] {
            owner.answers.clear();
            owner.givenBack = 0;
        });
        inTurn([&] {
            for (const Bytes& d : burst) {
                owner.send(d);
            }
        });
        locked([&] {
            EXPECT_EQ(std::count(owner.answers.begin(), owner.answers.end(), VC_EC_OPERATION_STARTED), n)
                << "held, not reported as sent";
            EXPECT_EQ(owner.givenBack, n);
            EXPECT_EQ(std::vector<Bytes>(owner.kept.begin(), owner.kept.end()), burst);
        });
        EXPECT_FALSE(peerHasOne(50));

        Kernel::refuseBatches = false;
        const size_t waits = writable.count();
        locked([&] { vp_udp_async_send_wait(&pl.udp, sock, &writable.completion); });
        EXPECT_EQ(writable.wait(waits + 1), VC_EC_OK);
        inTurn([&] { owner.resend(); });
        EXPECT_EQ(receive(n), burst);
        locked([&] { EXPECT_TRUE(owner.kept.empty()); });
    }
    EXPECT_EQ(vu_drops_total(), drops);
    EXPECT_FALSE(peerHasOne(50));
    deinit(writable);
}

// The first datagram of a burst leaves while the turn still runs; the rest
// wait in the batch and go together, but none longer than the hold time:
// one held that long goes out before the next is added.
TEST_F(UdpSends, TheFirstOfABurstGoesAtOnceAndTheRestTogetherWithinTheHoldTime)
{
    holdFor(1000000);
    locked([&] { vp_udp_set_give_back(&pl.udp, sock, &Owner::giveBack, &owner); });
    const std::vector<Bytes> burst = {tagged(1, 0), tagged(1, 1), tagged(1, 2), tagged(1, 3)};
    bool firstSeenInTurn = false;
    int singles = 0, batches = 0;
    inTurn([&] {
        owner.send(burst[0]);
        firstSeenInTurn = peerHasOne(1000);
        for (size_t i = 1; i < burst.size(); i++) {
            owner.send(burst[i]);
        }
        singles = Kernel::singleCalls;
        batches = Kernel::batchCalls;
    });
    EXPECT_TRUE(firstSeenInTurn) << "the first waited for the end of the turn";
    EXPECT_EQ(receive(burst.size()), burst);
    EXPECT_EQ(singles, 1);
    EXPECT_EQ(batches, 0) << "the rest was held to the end of the turn";
    EXPECT_EQ(Kernel::batchCalls.load(), 1) << "and went in one system call";

    holdFor(20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // idle again
    const std::vector<Bytes> slow = {tagged(2, 0), tagged(2, 1), tagged(2, 2)};
    std::vector<Bytes> atOnce, late;
    bool secondHeld = false;
    inTurn([&] {
        owner.send(slow[0]);
        owner.send(slow[1]);
        atOnce = receive(1);
        secondHeld = !peerHasOne(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        owner.send(slow[2]);
        late = receive(1);
    });
    EXPECT_EQ(atOnce, std::vector<Bytes>{slow[0]});
    EXPECT_TRUE(secondHeld);
    EXPECT_EQ(late, std::vector<Bytes>{slow[1]}) << "held past the hold time, it waited for the turn's end";
    EXPECT_EQ(receive(1), std::vector<Bytes>{slow[2]});
}

// A worker that has not slept since the socket sent is kept busy by what
// comes in: what its next event sends is held as well, however long ago the
// socket sent. Once busy for many hold times, it holds past the hold time,
// on into its next turns while events are ready: what it sent goes in one
// system call once it runs out of events.
TEST_F(UdpSends, AWorkerThatDoesNotSleepSendsNothingAheadAndOnceBusyForLongHoldsUntilItRunsOutOfEvents)
{
    locked([&] { vp_udp_set_give_back(&pl.udp, sock, &Owner::giveBack, &owner); });
    holdFor(20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::vector<Bytes> busy = {tagged(1, 0), tagged(1, 1)};
    std::vector<Bytes> sentFirst;
    bool heldWhileBusy = false;
    inTurn([&] {
        owner.send(busy[0]);
        sentFirst = receive(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the hold time
        next.f = [&] {
            owner.send(busy[1]);
            heldWhileBusy = !peerHasOne(10);
        };
        vp_event_queue_post(&pl.eq, nextEvent);  // ready at once: the worker does not wait
    });
    ASSERT_TRUE(next.waitDone());
    EXPECT_EQ(sentFirst, std::vector<Bytes>{busy[0]});
    EXPECT_TRUE(heldWhileBusy);
    EXPECT_EQ(receive(1), std::vector<Bytes>{busy[1]});

    // Busy past 12 hold times of 1 ms.
    holdFor(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const std::vector<Bytes> longBusy = {tagged(2, 0), tagged(2, 1), tagged(2, 2)};
    std::vector<vp_event*> fillers(THREAD_EVENT_QUEUE_EVENTS_PER_LOCK);
    locked([&] {
        for (auto& filler : fillers) {
            ASSERT_EQ(vp_event_queue_create_event(&pl.eq, [](void*) {}, nullptr, &filler), VC_EC_OK);
        }
    });
    const int batches = Kernel::batchCalls;
    bool secondStayed = false, heldIntoTheNextTurn = false;
    next.done = false;
    inTurn([&] {
        owner.send(longBusy[0]);
        sentFirst = receive(1);
        owner.send(longBusy[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        owner.send(longBusy[2]);
        secondStayed = !peerHasOne(10);
        // The turn ends with events still ready, the last in a turn of its own.
        for (auto* filler : fillers) {
            vp_event_queue_post(&pl.eq, filler);
        }
        next.f = [&] { heldIntoTheNextTurn = !peerHasOne(0); };
        vp_event_queue_post(&pl.eq, nextEvent);
    });
    ASSERT_TRUE(next.waitDone());
    EXPECT_EQ(sentFirst, std::vector<Bytes>{longBusy[0]});
    EXPECT_TRUE(secondStayed) << "sent when the next came, as a worker that is not busy does";
    EXPECT_TRUE(heldIntoTheNextTurn);
    EXPECT_EQ(receive(2), std::vector<Bytes>(longBusy.begin() + 1, longBusy.end()));
    EXPECT_EQ(Kernel::batchCalls - batches, 1);
    locked([&] {
        for (auto* filler : fillers) {
            vp_event_queue_destroy_event(&pl.eq, filler);
        }
    });
}

// Sends with a completion that find no room are not dropped: they wait in
// order, behind one another whether sent in a turn or not, and complete only
// once the kernel took them. A held one the batch could not send waits too.
// The wait is bounded: what does not fit fails at once and is counted, and
// what waits when the socket goes completes as aborted.
TEST_F(UdpSends, SendsThatFindNoRoomWaitInOrderAndCompleteOnceSent)
{
    Sends sends;
    auto sendNow = [&](const Bytes& d) {
        vp_completion_event* completion = sends.add(pl, &ref);
        vp_udp_async_send_to(&pl.udp, sock, &to, d.data(), (uint16_t)d.size(), completion);
    };
    const uint64_t drops = vu_drops_total();
    Kernel::refuseSingles = true;
    Kernel::refuseBatches = true;
    const std::vector<Bytes> first = {tagged(1, 0), tagged(1, 1), tagged(1, 2), tagged(1, 3), tagged(1, 4)};
    locked([&] {
        for (size_t i = 0; i < 3; i++) {
            sendNow(first[i]);
        }
    });
    inTurn([&] {
        sendNow(first[3]);
        sendNow(first[4]);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sends.count(), 0u) << "a send completed that the kernel did not take";
    EXPECT_FALSE(peerHasOne(0));
    Kernel::refuseSingles = false;
    Kernel::refuseBatches = false;
    EXPECT_EQ(receive(first.size()), first);
    auto done = sends.waitFor(first.size());
    ASSERT_EQ(done.size(), first.size());
    for (size_t i = 0; i < done.size(); i++) {
        EXPECT_EQ(done[i], std::make_pair(i, (vc_error)VC_EC_OK));
    }

    // Held for the turn, then refused by the batch: already completed, still sent.
    holdFor(1000000);
    Kernel::refuseBatches = true;
    const std::vector<Bytes> held = {tagged(2, 0), tagged(2, 1)};
    inTurn([&] {
        for (const Bytes& d : held) {
            sendNow(d);
        }
    });
    EXPECT_GE(Kernel::batchCalls.load(), 1);
    Kernel::refuseBatches = false;
    EXPECT_EQ(receive(held.size()), held);
    EXPECT_EQ(sends.waitFor(first.size() + held.size()).size(), first.size() + held.size());
    EXPECT_EQ(vu_drops_total(), drops);

    // More than the backlog keeps: the rest fails at once and is counted.
    const size_t before = sends.count();
    Kernel::refuseSingles = true;
    std::vector<Bytes> many;
    for (uint8_t i = 0; i < VM_LIBEVENT_UDP_BACKLOG_DATAGRAMS + 6; i++) {
        many.push_back(tagged(3, i));
    }
    locked([&] {
        for (const Bytes& d : many) {
            sendNow(d);
        }
    });
    auto failed = sends.waitFor(before + 6);
    ASSERT_EQ(failed.size(), before + 6);
    for (size_t i = before; i < failed.size(); i++) {
        EXPECT_EQ(failed[i].second, VC_EC_FAILED_TO_SEND_PACKET);
        EXPECT_GE(failed[i].first, before + VM_LIBEVENT_UDP_BACKLOG_DATAGRAMS) << "a later send took the place";
    }
    EXPECT_EQ(vu_drops_total() - drops, 6u);
    Kernel::refuseSingles = false;
    EXPECT_EQ(receive(VM_LIBEVENT_UDP_BACKLOG_DATAGRAMS),
              std::vector<Bytes>(many.begin(), many.begin() + VM_LIBEVENT_UDP_BACKLOG_DATAGRAMS));
    EXPECT_EQ(sends.waitFor(before + many.size()).size(), before + many.size());

    // What waits when the socket goes completes as aborted.
    Kernel::refuseSingles = true;
    locked([&] {
        sendNow(tagged(4, 0));
        sendNow(tagged(4, 1));
        vp_udp_destroy(&pl.udp, sock);
        sock = nullptr;
    });
    auto last = sends.waitFor(before + many.size() + 2);
    ASSERT_EQ(last.size(), before + many.size() + 2);
    EXPECT_EQ(last[last.size() - 2].second, VC_EC_ABORTED);
    EXPECT_EQ(last.back().second, VC_EC_ABORTED);
    EXPECT_FALSE(peerHasOne(50));
    sends.deinit(lock);
}

}  // namespace
