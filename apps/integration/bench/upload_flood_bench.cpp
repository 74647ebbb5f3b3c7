// Device memory under a flood of unfinished uploads: the tunnel_device
// program in a process of its own, and one or two DTLS sessions that never
// pair and each keep 32 Block1 uploads open (NON POST iam/pairing/password-open,
// blocks of 1024 bytes, never the last block; 1023 rounds of one block per
// upload), paced by the device's answers. An upload the device ends (4.13
// beyond its budget) starts again from its first block, as an attacker who
// wants to hold memory would. The resident set of the device is read
// before, at its peak during the flood, and a second after the last block.

#include "bench_main.hpp"
#include "bench_processes.hpp"
#include "udp_tunnel_support.hpp"

#include <coap/velto_coap_codec.h>
#include <common/file_ops.h>
#include <common/iam_files.h>
#include <test_support/dtls_test_client.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kUploadsPerSession = 32;
constexpr uint32_t kBlocks = 1023;
constexpr size_t kBlockSize = 1024;

// A home with the default IAM configuration and an empty state, and the
// program started on it.
struct TunnelDevice {
    std::string home;
    pid_t pid = -1;
    uint16_t port = 0;

    TunnelDevice()
    {
        char templ[] = "/tmp/upload_flood_bench_XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            return;
        }
        home = templ;
        for (const char* folder : {"/config", "/state", "/keys"}) {
            mkdir((home + folder).c_str(), 0700);
        }
        file_ops ops;
        file_ops_init_posix(&ops);
        iam_config_create_default(&ops, (home + "/config/tunnel_device_iam_config.json").c_str());
        std::string device = R"({"ProductId":"pr-flood","DeviceId":"de-flood"})";
        ops.write(nullptr, (home + "/config/device.json").c_str(), device.data(), device.size());
        vm_iam_state* state = vm_iam_state_new();
        vm_iam_state_set_friendly_name(state, "flood");
        udp_tunnel_state_write(&ops, (home + "/state/tunnel_device_iam_state.json").c_str(), state);
        vm_iam_state_free(state);
    }
    // Starts the program and opens the first session to it. The program tells
    // no port it bound, so its ports are chosen here; when another program
    // took one meanwhile it ends at once, and it is started again on new
    // ones, a bounded number of times. NULL when it never came up.
    std::unique_ptr<velto_test::DtlsTestClient> start()
    {
        for (int attempt = 0; attempt < 5 && !home.empty(); attempt++) {
            port = velto_test::freeUdpPort();
            pid = velto_bench::spawn({TUNNEL_DEVICE_PATH, "-H", home, "--local-port", std::to_string(port),
                                      "--p2p-port", std::to_string(velto_test::freeUdpPort())});
            // The program needs a moment to start its device.
            for (int wait = 0; wait < 40 && pid > 0; wait++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                auto client = std::make_unique<velto_test::DtlsTestClient>(port);
                if (client->handshake(1000)) {
                    return client;
                }
            }
            if (pid > 0) {
                return nullptr;  // it runs but does not answer: new ports would not help
            }
        }
        return nullptr;
    }
    ~TunnelDevice()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!home.empty()) {
            std::string command = "rm -rf '" + home + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "could not remove %s\n", home.c_str());
            }
        }
    }
};

// One block of an upload as a NON request; the token names the upload and
// how often it started.
velto_test::Bytes uploadBlock(uint16_t messageId, uint8_t upload, uint8_t generation, uint32_t num)
{
    uint8_t buffer[1400];
    const uint8_t* end = buffer + sizeof(buffer);
    velto_coap_header h{};
    h.type = VELTO_COAP_TYPE_NON_CONFIRMABLE;
    h.code = 2;
    h.messageId = messageId;
    h.tokenLength = 2;
    h.token[0] = upload;
    h.token[1] = generation;
    uint8_t* p = velto_coap_encode_header(&h, buffer, end);
    uint16_t last = 0;
    for (const char* segment : {"iam", "pairing", "password-open"}) {
        p = velto_coap_encode_option((uint16_t)(VELTO_COAP_OPTION_URI_PATH - last), (const uint8_t*)segment,
                                     strlen(segment), p, end);
        last = VELTO_COAP_OPTION_URI_PATH;
    }
    uint8_t format = 60;
    p = velto_coap_encode_option((uint16_t)(12 - last), &format, 1, p, end);
    uint32_t value = num << 4 | 8 | 6;  // M set, 1024-byte blocks
    uint8_t block[3] = {(uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
    p = velto_coap_encode_option((uint16_t)(VELTO_COAP_OPTION_BLOCK1 - 12), block, 3, p, end);
    std::vector<uint8_t> payload(kBlockSize, 'x');
    p = velto_coap_encode_payload(payload.data(), payload.size(), p, end);
    return velto_test::Bytes(buffer, p);
}

// The uploads of one session: the next block of each, and its generation.
struct Session {
    std::unique_ptr<velto_test::DtlsTestClient> dtls;
    uint32_t next[kUploadsPerSession] = {};
    uint8_t generation[kUploadsPerSession] = {};
    uint16_t messageId = 1;

    void sendRound()
    {
        for (int upload = 0; upload < kUploadsPerSession; upload++) {
            dtls->send(uploadBlock(messageId++, (uint8_t)upload, generation[upload], next[upload]++));
        }
    }
    // Reads the answers to a round; an upload the device ended starts again.
    void readAnswers(std::chrono::steady_clock::time_point deadline)
    {
        velto_test::Bytes record;
        for (int answers = 0; answers < kUploadsPerSession && std::chrono::steady_clock::now() < deadline &&
                              dtls->receive(&record, 20);
             answers++) {
            velto_coap_message m;
            if (!velto_coap_decode_message(record.data(), record.size(), &m) || m.tokenLength != 2 ||
                m.token[0] >= kUploadsPerSession || m.token[1] != generation[m.token[0]]) {
                continue;
            }
            if (m.code != ((2 << 5) | 31)) {
                next[m.token[0]] = 0;
                generation[m.token[0]]++;
            }
        }
    }
};

struct Figures {
    double before = 0, peak = 0, after = 0;
};
std::map<int, Figures> figures;

void BM_DeviceMemoryUnderUploadFlood(benchmark::State& state)
{
    const int sessions = (int)state.range(0);
    for (auto _ : state) {
        TunnelDevice device;
        std::vector<Session> clients;
        if (auto first = device.start()) {
            clients.push_back(Session{std::move(first)});
        }
        while (!clients.empty() && (int)clients.size() < sessions) {
            auto client = std::make_unique<velto_test::DtlsTestClient>(device.port);
            if (!client->handshake(5000)) {
                break;
            }
            clients.push_back(Session{std::move(client)});
        }
        if ((int)clients.size() != sessions) {
            state.SkipWithError("the device did not take the sessions");
            continue;
        }
        for (auto& client : clients) {
            client.dtls->setReadTimeout(20);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int64_t before = velto_bench::residentKiB(device.pid);
        int64_t peak = before;
        for (uint32_t round = 0; round < kBlocks; round++) {
            for (auto& client : clients) {
                client.sendRound();
            }
            // Paced by the answers, waiting a bounded time for them.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            for (auto& client : clients) {
                client.readAnswers(deadline);
            }
            if (round % 64 == 0) {
                peak = std::max(peak, velto_bench::residentKiB(device.pid));
            }
        }
        peak = std::max(peak, velto_bench::residentKiB(device.pid));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        int64_t after = velto_bench::residentKiB(device.pid);
        state.counters["rss_before_KiB"] = (double)before;
        state.counters["rss_peak_KiB"] = (double)peak;
        state.counters["rss_after_KiB"] = (double)after;
        figures[sessions] = {(double)before, (double)peak, (double)after};
    }
}
BENCHMARK(BM_DeviceMemoryUnderUploadFlood)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return velto_bench::runThenSummarise(argc, argv, [] {
        for (const auto& [sessions, f] : figures) {
            std::printf("Device RSS under %d unpaired session(s) of %d unfinished uploads: %.1f MiB before, "
                        "%.1f MiB at the peak (+%.1f), %.1f MiB a second after\n",
                        sessions, kUploadsPerSession, f.before / 1024, f.peak / 1024, (f.peak - f.before) / 1024,
                        f.after / 1024);
        }
    });
}
