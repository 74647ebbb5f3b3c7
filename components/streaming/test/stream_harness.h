#pragma once
// Drives stream engines in virtual time: an endpoint owns one engine and acts
// on its events the way the stream objects do, and a simulation connects two
// endpoints through an in-memory link that drops, duplicates and reorders
// packets with a seeded generator.

#include "velto_stream_testing.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace velto::streamtest {

using Bytes = std::vector<uint8_t>;

// The room a stream object leaves for an engine packet behind a two-byte prefix.
constexpr size_t DEFAULT_PACKET_ROOM = 1024 - 2;

// The test payload differs per seed, so that the two directions differ, and
// repeats only every 65521 bytes: a prime, so that data delivered whole
// segments (of any size) off its place matches only when it is 65521
// segments off. The bulk writer and reader take it in place from a table,
// which keeps generating and checking every byte cheap.
constexpr size_t PATTERN_PERIOD = 65521;

// Where the payload from offset on lies in memory, for at least a period's length.
const uint8_t* patternAt(uint64_t offset, uint32_t seed);

// Builds packets by hand for tests of the parser.
class PacketBuilder {
public:
    PacketBuilder(uint8_t flags, uint32_t timestamp);
    PacketBuilder& ext(uint16_t type, const Bytes& value);
    PacketBuilder& u32(uint16_t type, uint32_t value);
    PacketBuilder& ack(uint32_t maxAcked, uint32_t windowSize, uint32_t timestampEcho,
                       const std::vector<std::pair<uint32_t, uint32_t>>& pairs = {});
    PacketBuilder& data(uint32_t seq, const Bytes& payload);
    PacketBuilder& raw(const Bytes& bytes);
    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

struct ParsedExtension {
    uint16_t type;
    Bytes value;
};
// Splits a well-formed packet into its extensions.
std::vector<ParsedExtension> parseExtensions(const Bytes& packet);
// How many extensions of the type a well-formed packet carries.
size_t countExtensions(const Bytes& packet, uint16_t type);
uint32_t readU32(const uint8_t* p);

class Simulation;

class Endpoint {
public:
    Endpoint(std::string name, const uint32_t* clock);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    velto_stream* stream() { return &stream_; }
    const std::string& name() const { return name_; }
    // The virtual clock, as this endpoint passes it into the engine.
    uint32_t now() const { return *clock_; }

    // Runs the event loop until the engine waits; packets go to send.
    void pump();
    // A packet from the peer; without pumpAfter the engine is not asked for
    // its next events, as for all but the last packet of a received batch.
    void receive(const Bytes& packet, bool pumpAfter = true);
    // The timer, if armed and due.
    bool timerDue() const;
    bool timerArmed() const { return timerArmed_; }
    uint32_t timerAt() const { return timerAt_; }
    void fireTimer();

    // Aborting like the stream objects do: an RST when the engine needs one,
    // then the engine is gone and packets for it are answered with an RST.
    void abort();
    // Releases the engine without a reset, as when the owner drops a finished stream.
    void release();
    bool gone() const { return gone_; }

    std::function<void(const Bytes&)> send;
    // Used when send is not set: may keep the packet's buffer and leave
    // another one (of any size) in its place. The simulation's link does.
    std::function<void(Bytes&)> sendTaking;
    // Called for every application event; default handlers below move bulk
    // data.
    std::function<void(velto_stream_application_event_type)> onEvent;
    // Called when the peer opens the stream; the default accepts at once.
    std::function<void()> onAccept;

    // Allocation control.
    bool failRecvAllocation = false;
    bool failSendAllocation = false;
    int liveSendSegments = 0;
    int liveRecvSegments = 0;

    // Log capture (trace lines included) when enabled.
    void captureLog(bool on);
    std::vector<std::string> logLines;

    // Statistics.
    uint64_t packetsSent = 0;
    uint64_t dataExtensionsSent = 0;
    // The engine's event behind every action, and why each round ended.
    std::vector<velto_stream_next_event_type> events;
    std::vector<velto_stream_application_event_type> applicationEvents;
    size_t packetRoom = DEFAULT_PACKET_ROOM;

    // Bulk transfer application: writes bytesToWrite pattern bytes, closes when
    // closeAfterWrite, reads everything and checks it against the peer's pattern.
    void startBulk(uint64_t bytesToWrite, uint32_t writeSeed, uint32_t readSeed, bool closeAfterWrite);
    void writeMore();
    void readAll();
    uint64_t bytesWritten = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesToWrite = 0;
    bool readEof = false;
    bool readCorrupt = false;
    bool closeCalled = false;
    bool closeAfterWrite = false;
    uint32_t writeSeed = 0;
    uint32_t readSeed = 0;
    bool bulk = false;
    bool readPaused = false;
    // Off for long runs that need no event history (the benchmarks).
    bool recordEvents = true;

private:
    static velto_stream_send_segment* allocSend(size_t size, void* userData);
    static void freeSend(velto_stream_send_segment* segment, void* userData);
    static velto_stream_recv_segment* allocRecv(size_t size, void* userData);
    static void freeRecv(velto_stream_recv_segment* segment, void* userData);
    static void notify(velto_stream_module_event event, void* userData);
    static void applicationEvent(velto_stream_application_event_type type, void* userData);
    static void logCallback(void* userData, int level, const char* module, const char* file, int line,
                            const char* fmt, va_list args);
    void sendRst();
    void deliver(Bytes& packet);
    void handleEvent(velto_stream_application_event_type type);

    std::string name_;
    const uint32_t* clock_;
    velto_stream_module module_{};
    velto_common_log log_{};
    velto_stream stream_{};
    bool gone_ = false;
    bool inStep_ = false;  // inside velto_stream_next_action
    bool timerArmed_ = false;
    uint32_t timerAt_ = 0;
    // Reused from packet to packet and segment to segment, so that the
    // harness itself allocates nothing per packet.
    Bytes packet_;
    std::vector<velto_stream_send_segment*> spareSend_;
    std::vector<velto_stream_recv_segment*> spareRecv_;
    std::vector<uint8_t> readChunk_;
};

struct LinkModel {
    double loss = 0.0;
    double duplicate = 0.0;
    uint32_t latencyMs = 10;
    uint32_t jitterMs = 4; // reorders packets sent within this many ms of each other
    uint32_t seed = 1;
    // Packets on their way to one endpoint at most, 0 for no limit; more are
    // dropped, as a full socket buffer drops them.
    size_t queueLimit = 0;
    // Packets that arrive at an endpoint at the same moment are handed to
    // its engine up to this many at a time before it runs its events once,
    // as a receive path that reads datagrams in batches does.
    size_t receiveBatch = 1;
};

class Simulation {
public:
    explicit Simulation(LinkModel model = {});

    uint32_t now = 1000;
    Endpoint a{"a", &now};
    Endpoint b{"b", &now};

    // Opens a stream from a to b (content type given) and runs until both are ESTABLISHED.
    bool connect(uint32_t contentType = 0, uint32_t maxMs = 60000);
    // Runs until done() or the limits; false on a limit or when nothing can
    // ever happen again (no packet in flight, no timer armed).
    bool runUntil(const std::function<bool()>& done, uint32_t maxVirtualMs, uint64_t maxSteps = 50000000);

    uint64_t dropped = 0;
    uint64_t duplicated = 0;
    uint64_t delivered = 0;
    // Application work in virtual time: onTick runs every tickMs while running.
    uint32_t tickMs = 0;
    std::function<void()> onTick;
    // Packets on their way, for tests that interfere with the link.
    std::function<bool(const Endpoint& from, const Bytes& packet)> dropFilter;

private:
    struct InFlight {
        uint32_t at;
        uint64_t order;
        Endpoint* to;
        Bytes packet;
        bool operator>(const InFlight& other) const
        {
            return at != other.at ? static_cast<int32_t>(at - other.at) > 0 : order > other.order;
        }
    };
    void transmit(Endpoint& from, Endpoint& to, Bytes& packet);
    Bytes copyOf(const Bytes& packet);

    LinkModel model_;
    std::mt19937 rng_;
    bool linkEmpty() const { return model_.jitterMs == 0 ? fifo_.empty() : link_.empty(); }
    const InFlight& linkNext() const { return model_.jitterMs == 0 ? fifo_.front() : link_.top(); }
    InFlight takeLinkNext();

    // Packets by arrival time; without jitter they arrive in the order sent,
    // and a queue does what the heap does.
    std::priority_queue<InFlight, std::vector<InFlight>, std::greater<InFlight>> link_;
    std::deque<InFlight> fifo_;
    // Packets on their way to a and to b.
    size_t queued_[2] = {0, 0};
    size_t& queuedTo(const Endpoint& to) { return queued_[&to == &a ? 0 : 1]; }
    uint64_t order_ = 0;
    uint32_t nextTick_ = 0;
    // Buffers of delivered packets, for the next ones.
    std::vector<Bytes> spare_;
};

// One stream from a to b that keeps carrying bulk data, with the segment size
// that our sides offer: every transfer moves that many more bytes (each way
// when bothWays, as an echo does) and checks them, so that a benchmark can
// time the steady state alone.
class BulkRun {
public:
    explicit BulkRun(LinkModel model, bool bothWays = false);
    bool connected() const { return connected_; }
    // False when the bytes do not all arrive intact within the virtual hour.
    bool transfer(uint64_t bytes);

    Simulation sim;

private:
    bool bothWays_;
    bool connected_ = false;
};

} // namespace velto::streamtest
