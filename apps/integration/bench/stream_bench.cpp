// Stream bulk transfer on loopback, side by side with what a user could use
// instead and with our own engine alone, runs alternating, medians:
// - our client library opens a stream to our device runtime, whose
//   benchmark-only listener echoes every byte back;
// - a TLS 1.2 connection over loopback TCP to an echoing server on OpenSSL,
//   with certificates both ways from one CA (the server asks for and checks
//   the client's, the client checks the server's), as our connection
//   authenticates both ways: once with ECDHE-ECDSA-AES128-GCM-SHA256 and once
//   with ECDHE-ECDSA-AES128-CCM, the cipher of our connection;
// - two stream engines over an in-memory link in virtual time on one thread,
//   carrying data both ways like the echo, timed by that thread's CPU time.
// Each echo run moves kTransfer bytes each way; MB/s counts both directions.
// Only the data is timed and counted: our connection, the TLS connection and
// its handshake, and our stream's open are made before, and the closes
// after.
// The device and the TLS server run in processes of their own on the
// server's CPU, forked before any thread starts; the clients run here on the
// client's CPU. Beside each figure: system calls and CPU time per MB of each
// side (bench_costs.hpp).

#include "bench_device.hpp"
#include "device_stream_operation.hpp"
#include "integration_support.hpp"

#include "../../../components/streaming/test/stream_harness.h"

#include <bench_costs.hpp>
#include <bench_cpus.hpp>
#include <bench_main.hpp>
#include <bench_side.hpp>
#include <bench_summary.hpp>
#include <bench_throughput.hpp>

#include <api/velto_device_internal.h>
#include <core/vc_stream_manager.h>

#include <velto_client.h>
#include <velto_device.h>

#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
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
using velto_bench::Costs;
using velto_bench::CostCounter;

constexpr size_t kTransfer = 32u << 20;
constexpr uint32_t kEchoPort = 0x7E570E01;
constexpr size_t kChunk = 64u << 10;
constexpr int kRounds = 5;
// What a UDP socket with the default 208 KiB receive buffer holds of 1 KB
// datagrams (the kernel charges each about 2.3 KiB), as neither side of ours
// enlarges its buffer.
constexpr size_t kLinkQueue = 92;
constexpr size_t kReceiveBatch = 32;

velto_bench::Cpus cpus;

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

// The echo listener on a started device; going, it closes the device's
// connections, which aborts the streams and ends the echo threads' waits,
// and then joins them.
struct EchoService {
    velto::integration::LoopbackDevice& device;
    EchoListener echo;

    explicit EchoService(velto::integration::LoopbackDevice& d) : device(d) { echo.add(device.device); }
    ~EchoService()
    {
        {
            DeviceLock lock(device.device);
            vc_stream_manager_remove_listener(&echo.listener);
        }
        device.close();
        std::vector<std::unique_ptr<EchoStream>> streams;
        {
            DeviceLock lock(device.device);
            streams.swap(echo.streams);
        }
    }
};

// ---- TLS: a CA, the server's and the client's certificates -------------------

struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
};

Identity issue(const char* name, const Identity* issuer)
{
    Identity id;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), issuer == nullptr ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(id.cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 86400);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(id.cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    X509_set_issuer_name(id.cert, X509_get_subject_name(issuer == nullptr ? id.cert : issuer->cert));
    if (issuer == nullptr) {
        X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(id.cert, ca, -1);
        X509_EXTENSION_free(ca);
    }
    X509_sign(id.cert, issuer == nullptr ? id.key : issuer->key, EVP_sha256());
    return id;
}

struct TlsPki {
    Identity ca = issue("bench-ca", nullptr);
    Identity server = issue("127.0.0.1", &ca);
    Identity client = issue("bench-client", &ca);
};

constexpr const char* kGcm = "ECDHE-ECDSA-AES128-GCM-SHA256";
constexpr const char* kCcm = "ECDHE-ECDSA-AES128-CCM";

// Both ends: TLS 1.2 only, the suites named (the client's one picks), the
// own certificate, and the peer's checked against the CA (the server
// requires one).
SSL_CTX* tlsContext(const TlsPki& pki, bool server, const std::string& ciphers)
{
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, ciphers.c_str());
    const Identity& own = server ? pki.server : pki.client;
    SSL_CTX_use_certificate(ctx, own.cert);
    SSL_CTX_use_PrivateKey(ctx, own.key);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.ca.cert);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    if (!server) {
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    return ctx;
}

std::unique_ptr<TlsPki> tlsPki;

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
    SSL_CTX* ctx = tlsContext(*tlsPki, true, std::string(kGcm) + ":" + kCcm);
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
    std::thread acceptor([ctx, listener] {
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            std::thread([ctx, fd] { tlsEcho(ctx, fd); }).detach();
        }
    });
    answer(ntohs(a.sin_port));
    wait();
    shutdown(listener, SHUT_RDWR);
    acceptor.join();
    close(listener);
}

// ---- measurements -------------------------------------------------------------

velto_bench::Throughput figures;

std::unique_ptr<velto_bench::SideProcess> deviceSide;
std::unique_ptr<velto_bench::SideProcess> tlsSide;

// One run of a side: the data phase, timed and counted, after a set-up and
// before a tear-down that are neither. data() returns the bytes it moved,
// or nothing when it failed.
struct DataRun {
    std::function<std::optional<double>()> data;
    std::function<void()> finish = [] {};
};

// Sets a run up, then times its data phase and books what each side spent
// on it. A run on this thread alone (no server side) is timed by the CPU
// time it took.
template <typename Prepare>
void measure(benchmark::State& state, const std::string& name, const velto_bench::SideProcess* side,
             Prepare prepare)
{
    // Alone, only this thread works: the client library's idle threads stay out of its figure.
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    velto_bench::ThreadFilter clientThreads = side != nullptr ? velto_bench::ThreadFilter(velto_bench::anyThread)
                                                              : [self](pid_t, const velto_bench::ThreadInfo& t) {
                                                                    return t.tid == self;
                                                                };
    for (auto _ : state) {
        std::optional<DataRun> run = prepare();
        std::optional<double> bytes;
        double took = 0;
        velto_bench::ThroughputRun r;
        if (run) {
            CostCounter client(getpid(), clientThreads);
            std::optional<CostCounter> server;
            if (side != nullptr) {
                server.emplace(side->pid());
            }
            auto start = Clock::now();
            bytes = run->data();
            took = std::chrono::duration<double>(Clock::now() - start).count();
            r.client = client.read();
            if (server) {
                r.server = server->read();
            } else {
                took = r.client.cpuSeconds;
            }
            run->finish();
        }
        if (!bytes || took <= 0) {
            figures.fail(name, run ? "transfer failed" : "set-up failed");
            state.SkipWithError((name + " transfer failed").c_str());
            return;
        }
        r.mb = *bytes / 1e6;
        r.rate = *bytes / took;
        figures.add(name, r);
        state.SetIterationTime(took);
        state.SetBytesProcessed(static_cast<int64_t>(*bytes));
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

    // A stream opened, then its echo as the data phase: a writer thread and
    // this reader, each with its own future; the stream closes after.
    std::optional<DataRun> echo()
    {
        static const std::string data = payload();
        auto stream = std::shared_ptr<VeltoClientStream>(velto_client_stream_new(connection), &velto_client_stream_free);
        auto f = std::shared_ptr<VeltoClientFuture>(velto_client_future_new(client), &velto_client_future_free);
        velto_client_stream_open(stream.get(), f.get(), kEchoPort);
        if (velto_client_future_timed_wait(f.get(), 10000) != VELTO_CLIENT_EC_OK) {
            return std::nullopt;
        }
        VeltoClient* c = client;
        DataRun run;
        run.data = [c, stream, f]() -> std::optional<double> {
            std::atomic<bool> writeOk{true};
            std::thread writer([&] {
                VeltoClientFuture* w = velto_client_future_new(c);
                for (size_t done = 0; done < kTransfer && writeOk; done += data.size()) {
                    velto_client_stream_write(stream.get(), w, data.data(), data.size());
                    writeOk = velto_client_future_timed_wait(w, 30000) == VELTO_CLIENT_EC_OK;
                }
                velto_client_future_free(w);
            });
            std::vector<char> buffer(kChunk);
            size_t received = 0;
            bool ok = true;
            while (ok && received < kTransfer) {
                size_t n = 0;
                velto_client_stream_read_some(stream.get(), f.get(), buffer.data(), buffer.size(), &n);
                ok = velto_client_future_timed_wait(f.get(), 30000) == VELTO_CLIENT_EC_OK &&
                     std::memcmp(buffer.data(), data.data() + received % data.size(),
                                 std::min(n, data.size() - received % data.size())) == 0;
                received += n;
            }
            writer.join();
            if (!ok || !writeOk) {
                return std::nullopt;
            }
            return 2.0 * static_cast<double>(kTransfer);
        };
        run.finish = [stream, f] {
            velto_client_stream_close(stream.get(), f.get());
            velto_client_future_timed_wait(f.get(), 5000);
        };
        return run;
    }
};

std::unique_ptr<VeltoClientSide> veltoClient;

void oursEcho(benchmark::State& state)
{
    if (!deviceSide || !deviceSide->ready()) {
        figures.fail("ours", "device did not start");
        state.SkipWithError("device did not start");
        return;
    }
    if (!veltoClient) {
        veltoClient = std::make_unique<VeltoClientSide>(deviceSide->port());
    }
    if (!veltoClient->connected) {
        figures.fail("ours", "connect failed");
        state.SkipWithError("connect failed");
        return;
    }
    measure(state, "ours", deviceSide.get(), [] { return veltoClient->echo(); });
}

// The TLS client: connected and through its handshake with the one suite,
// then, as the data phase, one thread over a non-blocking socket, writing
// while it reads, so that neither side's buffers can block the other.
std::optional<DataRun> tlsEchoRun(uint16_t port, const char* suite)
{
    static const std::string data = payload();
    std::shared_ptr<SSL_CTX> ctx(tlsContext(*tlsPki, false, suite), &SSL_CTX_free);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::shared_ptr<SSL> ssl(SSL_new(ctx.get()), &SSL_free);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (ok) {
        SSL_set_fd(ssl.get(), fd);
        ok = SSL_connect(ssl.get()) == 1 && std::string(SSL_get_cipher_name(ssl.get())) == suite;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    if (!ok) {
        if (fd >= 0) {
            close(fd);
        }
        return std::nullopt;
    }
    DataRun run;
    run.data = [ssl, fd]() -> std::optional<double> {
        std::vector<char> buffer(kChunk);
        size_t sent = 0, received = 0;
        bool good = true;
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (good && received < kTransfer && Clock::now() < deadline) {
            bool progress = false;
            if (sent < kTransfer) {
                size_t offset = sent % data.size();
                int n = SSL_write(ssl.get(), data.data() + offset, static_cast<int>(data.size() - offset));
                if (n > 0) {
                    sent += static_cast<size_t>(n);
                    progress = true;
                } else if (int e = SSL_get_error(ssl.get(), n); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                    good = false;
                }
            }
            int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
            if (n > 0) {
                received += static_cast<size_t>(n);
                progress = true;
            } else if (int e = SSL_get_error(ssl.get(), n); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                good = false;
            }
            if (!progress && good) {
                pollfd p{fd, static_cast<short>(POLLIN | (sent < kTransfer ? POLLOUT : 0)), 0};
                poll(&p, 1, 1000);
            }
        }
        if (!good || received != kTransfer) {
            return std::nullopt;
        }
        return 2.0 * static_cast<double>(kTransfer);
    };
    // The context and the connection go with the last copy of the run.
    run.finish = [ctx, ssl, fd] { close(fd); };
    return run;
}

void tlsEchoBench(benchmark::State& state, const std::string& name, const char* suite)
{
    if (!tlsSide || !tlsSide->ready()) {
        figures.fail(name, "TLS server did not start");
        state.SkipWithError("TLS server did not start");
        return;
    }
    measure(state, name, tlsSide.get(), [suite] { return tlsEchoRun(tlsSide->port(), suite); });
}

// Both engines on this thread over the in-memory link of the engine tests,
// with a millisecond of virtual latency, one long-lived stream carrying data
// both ways: the cost of the engine alone. The link holds at most kLinkQueue
// datagrams toward each side and drops the rest, as a socket buffer does, and
// hands an engine up to kReceiveBatch datagrams before it runs its events, as
// our receive paths read them in batches; on a link without either nothing
// ever slows the sender and the whole window of 10000 segments stays in
// flight (stream_throughput_bench shows both).
std::unique_ptr<velto::streamtest::BulkRun> bulkRun;

void inMemoryEngine(benchmark::State& state)
{
    if (!bulkRun) {
        velto::streamtest::LinkModel model;
        model.latencyMs = 1;
        model.jitterMs = 0;
        model.queueLimit = kLinkQueue;
        model.receiveBatch = kReceiveBatch;
        bulkRun = std::make_unique<velto::streamtest::BulkRun>(model, true);
        bulkRun->transfer(kTransfer);
    }
    measure(state, "in-memory", nullptr, [] {
        DataRun run;
        run.data = []() -> std::optional<double> {
            if (!bulkRun->transfer(kTransfer)) {
                return std::nullopt;
            }
            return 2.0 * static_cast<double>(kTransfer);
        };
        return std::optional<DataRun>(run);
    });
}

// ---- the summary ------------------------------------------------------------

void printSummary()
{
    std::printf("\nStream bulk transfer: echo of %zu MiB each way, MB/s counts both directions, the data only (set-up, "
                "handshakes and closes not timed); medians of %d alternating runs, every run's rate in brackets; "
                "%s.\n",
                kTransfer >> 20, kRounds, cpus.describe().c_str());
    velto_bench::Throughput::printMethod();
    std::printf("What each side does:\n");
    std::printf("  ours:      one stream over our DTLS connection (AES-128-CCM, certificates both ways), device "
                "echoes; client library + device runtime\n");
    std::printf("  tls-gcm:   TLS 1.2 %s over loopback TCP, certificates both ways from one CA; OpenSSL client "
                "and echo server\n",
                kGcm);
    std::printf("  tls-ccm:   the same with TLS 1.2 %s, the cipher of our connection\n", kCcm);
    std::printf("  in-memory: our two stream engines over the in-memory link, both directions, on one thread "
                "(timed by its CPU time; 1 ms virtual latency, at most %zu datagrams queued toward each side, "
                "read in batches of up to %zu)\n",
                kLinkQueue, kReceiveBatch);
    using velto_bench::Half;
    figures.printLine("ours", 1e6, "MB/s", "client", "device");
    figures.printLine("tls-gcm", 1e6, "MB/s", "client", "server");
    figures.printLine("tls-ccm", 1e6, "MB/s", "client", "server");
    figures.printLine("in-memory", 1e6, "MB/s", "both engines", nullptr);
    figures.ratio("stream echo, vs TLS 1.2 AES-128-CCM over TCP", "ours", "tls-ccm", 1e6, "MB/s",
                  velto_bench::atLeast(0.35));
    figures.ratio("stream echo, vs TLS 1.2 AES-128-GCM over TCP", "ours", "tls-gcm", 1e6, "MB/s",
                  velto_bench::atLeast(0.22));
    figures.ratio("stream engine alone in memory, vs TLS AES-128-GCM of the same run", "in-memory", "tls-gcm", 1e6,
                  "MB/s", velto_bench::atLeast(2.0));
    figures.summaryCosts("stream echo", "ours", "tls-ccm",
                         {{"client", Half::client, Half::client, "TLS-CCM client", velto_bench::atMost(300),
                           velto_bench::atMost(2.5)},
                          {"device", Half::server, Half::server, "TLS-CCM server", velto_bench::atMost(300),
                           velto_bench::atMost(5)}});
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    cpus = velto_bench::chooseCpus();
    tlsPki = std::make_unique<TlsPki>();
    // Both sides are forked before this process starts a thread; then this
    // thread, and every thread it starts, go to the client's CPU.
    deviceSide = std::make_unique<velto_bench::SideProcess>(cpus.server, [](auto answer, auto wait) {
        velto_bench::serveLoopbackDevice(answer, wait, velto_bench::startThen([](auto& device) {
            return std::make_shared<EchoService>(device);
        }));
    });
    tlsSide = std::make_unique<velto_bench::SideProcess>(cpus.server, [](auto answer, auto wait) {
        serveTls(answer, wait);
    });
    velto_bench::pinThisThread(cpus.client);
    velto_bench::syscallCounting();
    velto_bench::registerAlternating(
        kRounds, {{"ours_echo", oursEcho},
                  {"tls_gcm_echo", [](benchmark::State& s) { tlsEchoBench(s, "tls-gcm", kGcm); }},
                  {"tls_ccm_echo", [](benchmark::State& s) { tlsEchoBench(s, "tls-ccm", kCcm); }},
                  {"in_memory_engine", inMemoryEngine}});
    return velto_bench::runThenSummarise(argc, argv, [] {
        printSummary();
        veltoClient.reset();
        bulkRun.reset();
        tlsSide.reset();
        deviceSide.reset();
    });
}
