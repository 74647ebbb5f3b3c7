// Datagram round trips through a connection's DTLS link over an in-memory
// channel to an echoing device, with the heap allocations each one costs.

#include "allocation_counter.hpp"

#include <connection/channel.hpp>
#include <connection/connection_data_dispatcher.hpp>
#include <connection/connection_dtls.hpp>
#include <connection/datagrams.hpp>
#include <dtls_openssl/key_material.hpp>
#include <dtls_openssl/openssl_dtls.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace velto;
using namespace velto::connection;

// Members initialise in declaration order, so key has to stay above certificate, which is made
// from it.
struct Keys {
    std::string key = createPrivateKey();
    std::string certificate = createSelfSignedCertificate(key).value_or("");
};

// The connection's routing of decrypted datagrams, reduced to what the bench needs.
class Router : public ConnectionDataDispatcher {
public:
    void handleData(std::span<const uint8_t> data) override
    {
        // Strips the three leading bytes, so 06 00 01 41 42 reaches handlePacket as 41 42. Shorter
        // packets and other prefixes are dropped. The null check is needed because the link gets
        // the router before datagrams is assigned.
        if (data.size() >= 3 && data[0] == 0x06 && data[1] == 0x00 && data[2] == 0x01 && datagrams) {
            datagrams->handlePacket(data.subspan(3));
        }
    }
    // An event other than CONNECTED sets the flag back to false.
    void handleConnectionEvent(ConnectionEvent event) override { connected = event == ConnectionEvent::CONNECTED; }

    std::shared_ptr<Datagrams> datagrams;
    bool connected = false;
};

// A device that echoes every datagram; its answers reach the link on the next turn of the I/O context.
class EchoDevice {
public:
    EchoDevice(boost::asio::io_context& io, const Keys& keys) : io_(io), dtls_(nullptr, "bench_device")
    {
        OpenSSLDtlsOptions o;
        o.role = 1;
        o.certificate = keys.certificate;
        o.privateKey = keys.key;
        o.alpnProtocols = {"v5"};
        o.cipherList = "ECDHE-ECDSA-AES128-CCM:ECDHE-ECDSA-AES128-GCM-SHA256";
        dtls_.setup(o);
    }
    void receive(std::span<const uint8_t> packet, const std::shared_ptr<Channel>& channel)
    {
        // The first 16 bytes come before the DTLS record and are not part of it, so a packet must
        // hold at least that many.
        std::span<const uint8_t> record = packet.subspan(16);
        // Packets feed the handshake until it returns Ok. The one that completes it is not read as
        // data as well.
        if (!connected_) {
            connected_ = dtls_.handshake(record, OpenSSLDtls::Clock::now()) == OpenSSLDtlsResult::Ok;
        } else {
            // The vector is a member so that its capacity carries over between packets. Without
            // the clear, chunks of earlier packets could be echoed again.
            chunks_.clear();
            dtls_.read(record, chunks_);
            for (auto& chunk : chunks_) {
                dtls_.write(chunk);
            }
        }
        // Handshake answers and echoes both leave through this loop. Each outgoing packet has its
        // first 16 bytes overwritten with those of the packet being answered.
        for (auto& p : dtls_.takeOutgoingPackets()) {
            std::copy(packet.begin(), packet.begin() + 16, p->begin());
            // Posted because receive runs inside the link's own send; a direct call would re-enter
            // the link. The handler keeps its own copies of p and channel, and drops the answer if
            // the link is gone.
            boost::asio::post(io_, [this, p, channel]() {
                if (auto target = link.lock()) {
                    target->handlePacket(channel, *p);
                }
            });
        }
    }

    std::weak_ptr<ConnectionDtls> link;

private:
    boost::asio::io_context& io_;
    OpenSSLDtls dtls_;
    bool connected_ = false;
    std::vector<std::vector<uint8_t>> chunks_;
};

class MemoryChannel : public Channel, public std::enable_shared_from_this<MemoryChannel> {
public:
    explicit MemoryChannel(EchoDevice& device) : device_(device) { setChannelId(1); }
    // Completes before it returns: the device has consumed the bytes when the handler reports
    // success. The channel must be owned by a shared_ptr for shared_from_this to work.
    void asyncSend(std::span<const uint8_t> data, SendHandler handler) override
    {
        device_.receive(data, shared_from_this());
        handler({});
    }
    int getType() override { return DIRECT; }
    std::string getName() override { return "memory"; }

private:
    EchoDevice& device_;
};

// Finishes the handshake first, then times one datagram at a time: the next is sent only once the
// wait for the previous echo has ended.
void BM_DatagramRoundTripThroughLink(benchmark::State& state)
{
    // Static, so the keys are created once although the benchmark library may call this function
    // several times.
    static const Keys clientKeys, deviceKeys;
    boost::asio::io_context io;
    auto router = std::make_shared<Router>();
    util::RandomId id{};
    auto link = std::make_shared<ConnectionDtls>(io, nullptr, id, router);
    link->setCertificate(clientKeys.certificate);
    link->setPrivateKey(clientKeys.key);
    link->setKeepAliveSettings(KeepAliveSettings{3600000, 600000, 1});
    EchoDevice device(io, deviceKeys);
    device.link = link;
    auto channel = std::make_shared<MemoryChannel>(device);
    std::weak_ptr<ConnectionDtls> weakLink = link;
    // Holds the link weakly, so that the router does not keep it alive through its datagrams.
    router->datagrams = std::make_shared<Datagrams>([weakLink](std::span<const uint8_t> packet,
                                                               Datagrams::Completion completion) {
        if (auto l = weakLink.lock()) {
            l->asyncSend(packet, std::move(completion));
        }
    });
    uint64_t echoes = 0;
    router->datagrams->setReceiver(1, [&echoes](std::span<const uint8_t>) { echoes++; });
    link->addChannel(channel);
    link->connect();
    // Each pass runs at most one handler, so the handshake gets no more than 1000 of them.
    for (int i = 0; i < 1000 && !router->connected; i++) {
        io.run_one();
    }
    if (!router->connected) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::vector<uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    // Read after the handshake and the payload's allocation, so neither is counted. The count
    // covers operator new in the whole process, the echoing device included, but not direct malloc
    // calls.
    uint64_t allocationsBefore = velto::bench::allocationCount();
    for (auto _ : state) {
        uint64_t expected = echoes + 1;
        router->datagrams->send(1, payload);
        // Ends when the echo arrives, or when run_one_for returns 0 because no handler ran within
        // a second or the context ran out of work.
        while (echoes < expected && io.run_one_for(std::chrono::seconds(1)) > 0) {
        }
    }
    uint64_t spent = velto::bench::allocationCount() - allocationsBefore;
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // 5000 allocations over 1000 iterations give 5.0. The max keeps the divisor above zero.
    state.counters["allocs_per_round_trip"] =
        static_cast<double>(spent) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    link->stop();
    router->datagrams->stop();
    // A context that ran out of work stays stopped, and poll would then return at once. After the
    // restart it runs the handlers that are ready while the device and router still exist.
    io.restart();
    io.poll();
}
// Each Arg is a payload size in bytes, read through state.range(0).
BENCHMARK(BM_DatagramRoundTripThroughLink)->Arg(64)->Arg(1032);

} // namespace

BENCHMARK_MAIN();
