#pragma once
// Many threads of one client application executing CoAP requests on one
// connection to a device: uploads to POST /echo whose echo comes back
// block-wise, and downloads of GET /big. Every answer is checked against
// what was asked; anything but the exact echo or document counts as wrong,
// by its status code. Bounded by its duration and, per request, by the
// future's wait.

#include "integration_support.hpp"
#include "udp_tunnel_support.hpp"

#include <velto_client.h>
#include <velto_device.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velto::integration {

struct CoapStressTally {
    std::atomic<uint64_t> answered{0};     // 2.05 with the right payload
    std::atomic<uint64_t> retried{0};      // 5.03, asked again
    std::atomic<uint64_t> unresolved{0};   // the future did not resolve in time
    std::atomic<uint64_t> failed{0};       // the execution ended with an error
    std::mutex mutex;
    std::map<uint16_t, uint64_t> wrong;    // by status code: a wrong answer
    uint64_t wrongPayload = 0;             // 2.05 with another payload

    uint64_t wrongAnswers()
    {
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t n = wrongPayload;
        for (const auto& [status, count] : wrong) {
            n += count;
        }
        return n;
    }
    std::string summary()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s = "answered " + std::to_string(answered.load()) + ", 5.03 retried " +
                        std::to_string(retried.load()) + ", unresolved " + std::to_string(unresolved.load()) +
                        ", failed " + std::to_string(failed.load()) + ", wrong payload " +
                        std::to_string(wrongPayload);
        for (const auto& [status, count] : wrong) {
            s += ", " + std::to_string(status / 100) + "." + (status % 100 < 10 ? "0" : "") +
                 std::to_string(status % 100) + " x" + std::to_string(count);
        }
        return s;
    }
};

class CoapStress {
public:
    static constexpr size_t kBigSize = 20000;

    CoapStress()
        : big_(device_.device, VELTO_DEVICE_COAP_GET, {"big"}, document()),
          echo_(device_.device, VELTO_DEVICE_COAP_POST, {"echo"}, velto_test::CoapResponder::Echo{205})
    {
    }
    ~CoapStress()
    {
        if (connection_ != nullptr) {
            velto_client_connection_free(connection_);
        }
        if (client_ != nullptr) {
            velto_client_future_free(future_);
            velto_client_stop(client_);
            velto_client_free(client_);
        }
    }

    // The device started and the client connected; an error message else.
    std::string start()
    {
        if (device_.device == nullptr || device_.start() != VELTO_DEVICE_OK) {
            return "the device did not start";
        }
        if (big_.initResult != VELTO_DEVICE_OK || echo_.initResult != VELTO_DEVICE_OK) {
            return "the resources were not registered";
        }
        client_ = velto_client_new();
        future_ = velto_client_future_new(client_);
        if (connectDirect(client_, device_.localPort, future_, &connection_) != VELTO_CLIENT_EC_OK) {
            return "the client did not connect";
        }
        return "";
    }

    // `threads` threads execute requests for `seconds`, each keeping
    // `inFlight` going; the tally is printed every `reportSeconds` when
    // that is set.
    void run(int threads, int inFlight, double seconds, CoapStressTally* tally, double reportSeconds = 0)
    {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(seconds));
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; t++) {
            workers.emplace_back([this, t, inFlight, end, tally]() { work((uint32_t)t, inFlight, end, tally); });
        }
        if (reportSeconds > 0) {
            auto next = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() < end) {
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(reportSeconds));
                std::this_thread::sleep_until(std::min(next, end));
                std::printf("%s\n", tally->summary().c_str());
                std::fflush(stdout);
            }
        }
        for (std::thread& w : workers) {
            w.join();
        }
    }

private:
    static std::string document()
    {
        std::string d(kBigSize, ' ');
        for (size_t i = 0; i < d.size(); i++) {
            d[i] = (char)('a' + (i * 7 + i / 1024) % 26);
        }
        return d;
    }

    // One execution of a thread, and what it asked.
    struct Execution {
        VeltoClientCoap* coap = nullptr;
        VeltoClientFuture* future = nullptr;
        bool upload = false;
        std::string body;
        int attempt = 0;
    };

    void execute(Execution& e)
    {
        e.coap = velto_client_coap_new(connection_, e.upload ? "POST" : "GET", e.upload ? "/echo" : "/big");
        if (e.upload) {
            velto_client_coap_set_request_payload(e.coap, 42, e.body.data(), e.body.size());
        }
        velto_client_coap_execute(e.coap, e.future);
    }

    // Uploads of 0 to 6 blocks of 1024, most of them block-wise, or a download.
    void choose(Execution& e, std::mt19937& random)
    {
        e.upload = random() % 3 != 0;
        e.body.clear();
        if (e.upload) {
            e.body.resize(random() % 6000);
            for (char& c : e.body) {
                c = (char)('A' + random() % 26);
            }
        }
        e.attempt = 0;
    }

    // Tallies the answer of a resolved execution; true when it is to be
    // asked again (5.03, as a client does).
    bool tally(Execution& e, const std::string& expectedBig, CoapStressTally* tally)
    {
        VeltoClientError ec = velto_client_future_timed_wait(e.future, 30000);
        uint16_t status = 0;
        bool retry = false;
        if (ec == VELTO_CLIENT_EC_FUTURE_NOT_RESOLVED) {
            tally->unresolved++;
            velto_client_coap_stop(e.coap);
            velto_client_future_wait(e.future);
        } else if (ec != VELTO_CLIENT_EC_OK) {
            tally->failed++;
        } else if (velto_client_coap_get_response_status_code(e.coap, &status) == VELTO_CLIENT_EC_OK) {
            void* payload = nullptr;
            size_t length = 0;
            std::string got;
            if (velto_client_coap_get_response_payload(e.coap, &payload, &length) == VELTO_CLIENT_EC_OK) {
                got.assign((const char*)payload, length);
            }
            if (status == 503) {
                tally->retried++;
                retry = ++e.attempt < 20;
            } else if (status != 205) {
                std::lock_guard<std::mutex> lock(tally->mutex);
                tally->wrong[status]++;
            } else if (got != (e.upload ? e.body : expectedBig)) {
                std::lock_guard<std::mutex> lock(tally->mutex);
                tally->wrongPayload++;
            } else {
                tally->answered++;
            }
        }
        velto_client_coap_free(e.coap);
        e.coap = nullptr;
        return retry;
    }

    // Keeps `inFlight` executions going, waiting for the oldest each time.
    void work(uint32_t seed, int inFlight, std::chrono::steady_clock::time_point end, CoapStressTally* tally)
    {
        std::mt19937 random(seed * 7919 + 1);
        const std::string expectedBig = document();
        std::vector<Execution> executions((size_t)inFlight);
        for (Execution& e : executions) {
            e.future = velto_client_future_new(client_);
            choose(e, random);
            execute(e);
        }
        for (size_t next = 0; std::chrono::steady_clock::now() < end; next = (next + 1) % executions.size()) {
            Execution& e = executions[next];
            if (this->tally(e, expectedBig, tally)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                choose(e, random);
            }
            execute(e);
        }
        for (Execution& e : executions) {
            this->tally(e, expectedBig, tally);
            velto_client_future_free(e.future);
        }
    }

    LoopbackDevice device_;
    velto_test::CoapResponder big_;
    velto_test::CoapResponder echo_;
    VeltoClient* client_ = nullptr;
    VeltoClientFuture* future_ = nullptr;
    VeltoClientConnection* connection_ = nullptr;
};

}  // namespace velto::integration
