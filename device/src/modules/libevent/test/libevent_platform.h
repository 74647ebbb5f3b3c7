#pragma once
// The real libevent platform for the tests of its modules: operations are
// started with the device lock held, as the core does, and their
// completions are awaited from the test.

#include "loopback_socket.h"

#include <modules/threads/std/velto_device_threads.h>
#include <platform/vp_completion_event.h>
#include <platform/vp_platform.h>
#include <velto_device_libevent/velto_platform_libevent.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace libevent_test {

// Runs the real libevent platform; operations are started with the device lock
// held, as the core does, and their completions are awaited from the test.
class LibeventPlatform : public ::testing::Test {
protected:
    void SetUp() override
    {
        lock = velto_device_threads_create_mutex();
        ASSERT_EQ(velto_platform_libevent_init(&pl, lock, &platform), VC_EC_OK);
        vp_ref_init(&ref, &pl.lifetime, nullptr);
    }
    void TearDown() override
    {
        velto_platform_libevent_stop(platform);
        velto_platform_libevent_stop(platform);  // a second stop does nothing
        EXPECT_EQ(pl.lifetime.operations, 0u);
        velto_platform_libevent_free(platform);
        velto_device_threads_free_mutex(lock);
    }

    struct Waiter {
        vp_completion_event completion{};
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<vc_error> results;
        std::thread::id thread;

        static void done(vc_error ec, void* userData)
        {
            Waiter* w = static_cast<Waiter*>(userData);
            std::lock_guard<std::mutex> guard(w->mutex);
            w->results.push_back(ec);
            w->thread = std::this_thread::get_id();
            w->cv.notify_all();
        }
        // The n-th result (1-based), or VC_EC_FUTURE_NOT_RESOLVED after 5 s.
        vc_error wait(size_t n = 1)
        {
            std::unique_lock<std::mutex> guard(mutex);
            if (!cv.wait_for(guard, std::chrono::seconds(5), [&] { return results.size() >= n; })) {
                return VC_EC_FUTURE_NOT_RESOLVED;
            }
            return results[n - 1];
        }
        size_t count()
        {
            std::lock_guard<std::mutex> guard(mutex);
            return results.size();
        }
    };

    void init(Waiter& w) { ASSERT_EQ(vp_completion_event_init(&pl.eq, &w.completion, &Waiter::done, &w, &ref), VC_EC_OK); }
    void deinit(Waiter& w)
    {
        velto_device_threads_mutex_lock(lock);
        vp_completion_event_deinit(&w.completion);
        velto_device_threads_mutex_unlock(lock);
    }

    template <typename F>
    void locked(F f)
    {
        velto_device_threads_mutex_lock(lock);
        f();
        velto_device_threads_mutex_unlock(lock);
    }

    vp_udp_socket* boundSocket(uint16_t port, Waiter& w, vc_error* result)
    {
        vp_udp_socket* sock = nullptr;
        EXPECT_EQ(vp_udp_create(&pl.udp, &sock), VC_EC_OK);
        size_t before = w.count();
        locked([&] { vp_udp_async_bind_port(&pl.udp, sock, port, &w.completion); });
        *result = w.wait(before + 1);
        return sock;
    }

    // A bound socket and its port.
    vp_udp_socket* boundWithPort(Waiter& bind, uint16_t* port)
    {
        vc_error ec;
        vp_udp_socket* sock = boundSocket(0, bind, &ec);
        EXPECT_EQ(ec, VC_EC_OK);
        locked([&] { *port = vp_udp_get_local_port(&pl.udp, sock); });
        return sock;
    }
    vc_error receive(vp_udp_socket* sock, std::vector<uint8_t>& buffer, size_t* length, vp_udp_endpoint* from)
    {
        vc_error ec;
        locked([&] { ec = vp_udp_recv_from(&pl.udp, sock, from, buffer.data(), buffer.size(), length); });
        return ec;
    }

    vp_platform pl{};
    velto_device_mutex* lock = nullptr;
    velto_platform_libevent* platform = nullptr;
    vp_ref ref{};
};

inline void sendTo(int fd, uint16_t port, const std::vector<uint8_t>& data)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, data.data(), data.size(), 0, (sockaddr*)&a, sizeof(a));
}

}  // namespace libevent_test
