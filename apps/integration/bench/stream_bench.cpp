// Stream bulk transfer on loopback, side by side with what a user could use
// instead and with our own engine alone:
// - our client library opens a stream to our device runtime, whose
//   benchmark-only listener echoes every byte back;
// - a TLS 1.2 connection with ECDHE-ECDSA-AES128-GCM-SHA256 over loopback
//   TCP, with an echoing server on OpenSSL;
// - two stream engines over an in-memory link in virtual time, one thread,
//   timed by its CPU time.
// Each echo run moves kTransfer bytes each way; MB/s counts both directions.
// The device and the TLS server run in processes of their own, forked before
// any thread starts, so that the CPU time of each side is measured apart
// (getrusage of each process) and printed per transferred MB.

#include "bench_processes.hpp"
#include "device_stream_operation.hpp"
#include "integration_support.hpp"

#include "../../../components/streaming/test/stream_harness.h"

#include <api/velto_device_internal.h>
#include <core/vc_stream.h>

#include <velto_client.h>
#include <velto_device.h>

#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kTransfer = 8u << 20;
constexpr uint32_t kEchoPort = 0x7E570E01;
constexpr size_t kChunk = 64u << 10;

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

std::string payload()
{
    std::string s(kChunk, 0);
    uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// ---- a side in a process of its own ---------------------------------------

// A forked child that serves on a port and answers CPU time questions over a
// socket pair: it writes its port (0: it failed) once, then a double of its
// CPU seconds for every 'c', and exits on 'q' or when the parent goes.
class SideProcess {
public:
    template <typename Serve>
    explicit SideProcess(Serve serve)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(pair[0]);
            int control = pair[1];
            auto answer = [control](uint16_t port) { (void)!write(control, &port, sizeof(port)); };
            serve(answer, [control] {
                char command = 0;
                while (read(control, &command, 1) == 1 && command == 'c') {
                    double cpu = processCpuSeconds();
                    (void)!write(control, &cpu, sizeof(cpu));
                }
            });
            _exit(0);
        }
        close(pair[1]);
        control_ = pair[0];
        if (pid_ < 0 || read(control_, &port_, sizeof(port_)) != sizeof(port_)) {
            port_ = 0;
        }
    }
    ~SideProcess()
    {
        if (control_ >= 0) {
            (void)!write(control_, "q", 1);
            close(control_);
        }
        if (pid_ > 0) {
            // The side stops its runtime on the way out; a stuck one is killed.
            for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) {
                usleep(10000);
            }
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    SideProcess(const SideProcess&) = delete;
    SideProcess& operator=(const SideProcess&) = delete;

    uint16_t port() const { return port_; }
    double cpuSeconds()
    {
        double cpu = 0;
        if (write(control_, "c", 1) != 1 || read(control_, &cpu, sizeof(cpu)) != sizeof(cpu)) {
            return 0;
        }
        return cpu;
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    uint16_t port_ = 0;
};

// ---- our device with an echoing stream listener ----------------------------

using velto::integration::DeviceLock;

// One accepted stream echoed on a thread of its own.
struct EchoStream {
    VeltoDevice* device;
    vc_stream* stream;
    VeltoDeviceFuture* future;
    std::array<uint8_t, kChunk> buffer{};
    std::thread thread;

    EchoStream(VeltoDevice* d, vc_stream* s) : device(d), stream(s), future(velto_device_future_new(d)) {}
    ~EchoStream()
    {
        thread.join();
        velto_device_future_free(future);
    }

    template <typename Arm>
    VeltoDeviceError operation(Arm arm)
    {
        static const bool released = false;  // the echo releases only at its end
        return velto::integration::streamOperation(device, stream, future, released, arm);
    }
    void run()
    {
        uint32_t now = vp_timestamp_now_ms(&stream->pl->timestamp);
        bool ok = operation([&] {
                      stream->acceptFuture = future;
                      velto_stream_accept(&stream->engine, now);
                  }) == VELTO_DEVICE_OK;
        while (ok) {
            size_t length = 0;
            ok = operation([&] {
                     stream->readSomeFuture = future;
                     stream->readBuffer = buffer.data();
                     stream->readRemaining = buffer.size();
                     stream->readLength = &length;
                     vc_stream_do_read(stream);
                 }) == VELTO_DEVICE_OK &&
                 operation([&] {
                     stream->writeFuture = future;
                     stream->writeBuffer = buffer.data();
                     stream->writeRemaining = length;
                     vc_stream_do_write(stream);
                 }) == VELTO_DEVICE_OK;
        }
        operation([&] {
            stream->closeFuture = future;
            if (velto_stream_close(&stream->engine, vp_timestamp_now_ms(&stream->pl->timestamp)) !=
                VELTO_STREAM_STATUS_OK) {
                stream->closeFuture = nullptr;
                velto_device_future_resolve(future, VELTO_DEVICE_ABORTED);
            }
        });
        DeviceLock lock(device);
        vc_stream_release(stream);
    }
};

struct EchoListener {
    VeltoDevice* device = nullptr;
    vc_stream_listener listener{};
    std::vector<std::unique_ptr<EchoStream>> streams;  // under the device lock

    static void onStream(vc_error ec, vc_stream* stream, void* userData)
    {
        auto* self = static_cast<EchoListener*>(userData);
        if (ec == VC_EC_OK && stream != nullptr) {
            self->streams.push_back(std::make_unique<EchoStream>(self->device, stream));
            EchoStream* echo = self->streams.back().get();
            echo->thread = std::thread([echo] { echo->run(); });
        }
    }
    void add(VeltoDevice* d)
    {
        device = d;
        vu_llist_node_init(&listener.node);
        listener.port = kEchoPort;
        listener.cb = &onStream;
        listener.userData = this;
        DeviceLock lock(device);
        vu_llist_append(&device->core.streamManager.listeners, &listener.node, &listener);
    }
};

template <typename Answer, typename Wait>
void serveDevice(Answer answer, Wait wait)
{
    auto device = std::make_unique<velto::integration::LoopbackDevice>();
    if (device->device == nullptr || device->start() != VELTO_DEVICE_OK) {
        answer(0);
        return;
    }
    auto echo = std::make_unique<EchoListener>();
    echo->add(device->device);
    answer(device->localPort);
    wait();
    {
        DeviceLock lock(device->device);
        vc_stream_manager_remove_listener(&echo->listener);
    }
    // Closing the connections aborts the streams, which ends the echo
    // threads' waits; then they are joined.
    device->close();
    std::vector<std::unique_ptr<EchoStream>> streams;
    {
        DeviceLock lock(device->device);
        streams.swap(echo->streams);
    }
    streams.clear();
    device.reset();
}

// ---- the TLS server ----------------------------------------------------------

SSL_CTX* serverContext()
{
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) {
        return nullptr;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

void tlsEcho(SSL_CTX* ctx, int fd)
{
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::vector<char> buffer(kChunk);
        for (;;) {
            int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0 || SSL_write(ssl, buffer.data(), n) != n) {
                break;
            }
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
}

template <typename Answer, typename Wait>
void serveTls(Answer answer, Wait wait)
{
    SSL_CTX* ctx = serverContext();
    uint16_t port = 0;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    if (ctx == nullptr || listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(listener, 8) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        answer(0);
        return;
    }
    port = ntohs(a.sin_port);
    std::thread acceptor([ctx, listener] {
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            std::thread([ctx, fd] { tlsEcho(ctx, fd); }).detach();
        }
    });
    answer(port);
    wait();
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    close(listener);
}

// ---- measurements -------------------------------------------------------------

struct Figures {
    std::vector<double> rates;  // bytes per second, one per run
    double clientCpu = 0, serverCpu = 0, bytes = 0;

    double median() const
    {
        std::vector<double> r = rates;
        std::sort(r.begin(), r.end());
        return r.empty() ? 0 : r[r.size() / 2];
    }
};
std::map<std::string, Figures> figures;

std::unique_ptr<SideProcess> deviceSide;
std::unique_ptr<SideProcess> tlsSide;

// Times one run and books its CPU time on both sides. A run on this thread
// alone is timed by its CPU time, which a loaded machine does not stretch.
template <typename Transfer>
void measure(benchmark::State& state, const std::string& name, SideProcess* side, Transfer transfer,
             bool byCpuTime = false)
{
    Figures& f = figures[name];
    for (auto _ : state) {
        double serverBefore = side != nullptr ? side->cpuSeconds() : 0;
        double clientBefore = processCpuSeconds();
        auto start = Clock::now();
        std::optional<double> bytes = transfer();
        double took = std::chrono::duration<double>(Clock::now() - start).count();
        double clientCpu = processCpuSeconds() - clientBefore;
        double serverCpu = side != nullptr ? side->cpuSeconds() - serverBefore : 0;
        if (!bytes) {
            state.SkipWithError((name + " transfer failed").c_str());
            return;
        }
        if (byCpuTime) {
            took = clientCpu;
        }
        state.SetIterationTime(took);
        f.rates.push_back(*bytes / took);
        f.clientCpu += clientCpu;
        f.serverCpu += serverCpu;
        f.bytes += *bytes;
        state.SetBytesProcessed(static_cast<int64_t>(f.bytes));
    }
}

// Our client: one connection, one stream per run; a writer thread and a
// reader thread, each with its own future.
struct VeltoClientSide {
    VeltoClient* client = velto_client_new();
    VeltoClientConnection* connection = nullptr;
    bool connected = false;

    explicit VeltoClientSide(uint16_t port)
    {
        char* key = nullptr;
        if (client == nullptr || velto_client_create_private_key(client, &key) != VELTO_CLIENT_EC_OK) {
            return;
        }
        connection = velto_client_connection_new(client);
        velto_client_connection_set_options(
            connection, R"({"Remote":false,"Local":false,"Rendezvous":false,"ConnectTimeout":8000})");
        velto_client_connection_set_private_key(connection, key);
        velto_client_string_free(key);
        velto_client_connection_enable_direct_candidates(connection);
        velto_client_connection_add_direct_candidate(connection, "127.0.0.1", port);
        velto_client_connection_end_of_direct_candidates(connection);
        VeltoClientFuture* f = velto_client_future_new(client);
        velto_client_connection_connect(connection, f);
        connected = velto_client_future_timed_wait(f, 10000) == VELTO_CLIENT_EC_OK;
        velto_client_future_free(f);
    }
    ~VeltoClientSide()
    {
        if (connection != nullptr) {
            VeltoClientFuture* f = velto_client_future_new(client);
            velto_client_connection_close(connection, f);
            velto_client_future_timed_wait(f, 5000);
            velto_client_future_free(f);
            velto_client_connection_free(connection);
        }
        if (client != nullptr) {
            velto_client_stop(client);
            velto_client_free(client);
        }
    }

    std::optional<double> echo()
    {
        static const std::string data = payload();
        VeltoClientStream* stream = velto_client_stream_new(connection);
        VeltoClientFuture* f = velto_client_future_new(client);
        velto_client_stream_open(stream, f, kEchoPort);
        bool ok = velto_client_future_timed_wait(f, 10000) == VELTO_CLIENT_EC_OK;
        std::atomic<bool> writeOk{ok};
        std::thread writer([&] {
            VeltoClientFuture* w = velto_client_future_new(client);
            for (size_t done = 0; done < kTransfer && writeOk; done += data.size()) {
                velto_client_stream_write(stream, w, data.data(), data.size());
                writeOk = velto_client_future_timed_wait(w, 30000) == VELTO_CLIENT_EC_OK;
            }
            velto_client_future_free(w);
        });
        std::vector<char> buffer(kChunk);
        size_t received = 0;
        while (ok && received < kTransfer) {
            size_t n = 0;
            velto_client_stream_read_some(stream, f, buffer.data(), buffer.size(), &n);
            ok = velto_client_future_timed_wait(f, 30000) == VELTO_CLIENT_EC_OK &&
                 std::memcmp(buffer.data(), data.data() + received % data.size(),
                             std::min(n, data.size() - received % data.size())) == 0;
            received += n;
        }
        writer.join();
        velto_client_stream_close(stream, f);
        velto_client_future_timed_wait(f, 5000);
        velto_client_future_free(f);
        velto_client_stream_free(stream);
        if (!ok || !writeOk) {
            return std::nullopt;
        }
        return 2.0 * static_cast<double>(kTransfer);
    }
};

void BM_VeltoStreamEcho(benchmark::State& state)
{
    if (!deviceSide || deviceSide->port() == 0) {
        state.SkipWithError("device did not start");
        return;
    }
    VeltoClientSide side(deviceSide->port());
    if (!side.connected) {
        state.SkipWithError("connect failed");
        return;
    }
    measure(state, "ours", deviceSide.get(), [&] { return side.echo(); });
}
BENCHMARK(BM_VeltoStreamEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The TLS client: one thread over a non-blocking socket, writing while it
// reads, so that neither side's buffers can block the other.
std::optional<double> tlsEchoRun(uint16_t port)
{
    static const std::string data = payload();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256");
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    SSL* ssl = SSL_new(ctx);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (ok) {
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    std::vector<char> buffer(kChunk);
    size_t sent = 0, received = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (ok && received < kTransfer && Clock::now() < deadline) {
        bool progress = false;
        if (sent < kTransfer) {
            size_t offset = sent % data.size();
            int n = SSL_write(ssl, data.data() + offset, static_cast<int>(data.size() - offset));
            if (n > 0) {
                sent += static_cast<size_t>(n);
                progress = true;
            } else if (int e = SSL_get_error(ssl, n); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                ok = false;
            }
        }
        int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) {
            received += static_cast<size_t>(n);
            progress = true;
        } else if (int e = SSL_get_error(ssl, n); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            ok = false;
        }
        if (!progress && ok) {
            pollfd p{fd, static_cast<short>(POLLIN | (sent < kTransfer ? POLLOUT : 0)), 0};
            poll(&p, 1, 1000);
        }
    }
    ok = ok && received == kTransfer;
    SSL_free(ssl);
    if (fd >= 0) {
        close(fd);
    }
    SSL_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    return 2.0 * static_cast<double>(kTransfer);
}

void BM_TlsEcho(benchmark::State& state)
{
    if (!tlsSide || tlsSide->port() == 0) {
        state.SkipWithError("TLS server did not start");
        return;
    }
    measure(state, "tls", tlsSide.get(), [] { return tlsEchoRun(tlsSide->port()); });
}
BENCHMARK(BM_TlsEcho)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Both engines in this thread over the in-memory link of the engine tests,
// with a millisecond of virtual latency: the cost of the engine alone.
void BM_InMemoryEngine(benchmark::State& state)
{
    const uint64_t bytes = 4ull << 20;
    measure(state, "in-memory", nullptr, [&]() -> std::optional<double> {
        velto::streamtest::LinkModel model;
        model.latencyMs = 1;
        model.jitterMs = 0;
        velto::streamtest::Simulation sim(model);
        if (!sim.connect()) {
            return std::nullopt;
        }
        sim.a.startBulk(bytes, 1, 2, false);
        sim.b.startBulk(0, 2, 1, false);
        sim.a.pump();
        if (!sim.runUntil([&] { return sim.b.bytesRead == bytes; }, 3600 * 1000) || sim.b.readCorrupt) {
            return std::nullopt;
        }
        return static_cast<double>(bytes);
    }, true);
}
BENCHMARK(BM_InMemoryEngine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void printRatios()
{
    auto mb = [](double b) { return b / 1e6; };
    std::printf("\nStream bulk transfer (echo of %zu MiB each way; MB/s counts both directions; median of runs):\n",
                kTransfer >> 20);
    for (const char* name : {"ours", "tls", "in-memory"}) {
        auto it = figures.find(name);
        if (it == figures.end() || it->second.rates.empty()) {
            std::printf("  %-10s not measured\n", name);
            continue;
        }
        const Figures& f = it->second;
        double mbs = mb(f.bytes);
        std::printf("  %-10s %8.1f MB/s   CPU per MB: client %.2f ms", name, mb(f.median()),
                    f.clientCpu / mbs * 1000);
        if (std::string(name) != "in-memory") {
            std::printf(", %s %.2f ms", std::string(name) == "ours" ? "device" : "server", f.serverCpu / mbs * 1000);
        } else {
            std::printf(" (both engines)");
        }
        std::printf("\n");
    }
    auto median = [](const char* name) {
        auto it = figures.find(name);
        return it != figures.end() ? it->second.median() : 0.0;
    };
    if (median("ours") > 0 && median("tls") > 0) {
        std::printf("  ratio ours/TLS:       %.3f\n", median("ours") / median("tls"));
    }
    if (median("ours") > 0 && median("in-memory") > 0) {
        std::printf("  ratio ours/in-memory: %.3f\n", median("ours") / median("in-memory"));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Both sides are forked before this process starts a thread.
    signal(SIGPIPE, SIG_IGN);
    deviceSide = std::make_unique<SideProcess>([](auto answer, auto wait) { serveDevice(answer, wait); });
    tlsSide = std::make_unique<SideProcess>([](auto answer, auto wait) { serveTls(answer, wait); });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    printRatios();
    tlsSide.reset();
    deviceSide.reset();
    benchmark::Shutdown();
    return 0;
}
