/*
 * Runs two stream engines against each other in virtual time, and builds and parses packets by
 * hand for tests. An Endpoint wraps one engine: its pump carries out the actions the engine asks
 * for until none is left, then notes the deadline of the next wake-up. A Simulation joins two
 * endpoints by a link that can delay, drop, duplicate and reorder packets, and moves the shared
 * clock straight to the next arrival, timer or tick. BulkRun connects such a pair and times whole
 * transfers, whose bytes are checked against a seeded pattern. Packet buffers and segments are
 * recycled along the way.
 */
#include "stream_harness.h"

#include <common/velto_common_allocator.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

namespace velto::streamtest {

namespace {

// Big-endian, as readU32 and forEachExtension expect: 0x1234 becomes 0x12, 0x34.
void putU16(Bytes& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void putU32(Bytes& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

const velto_common_allocator* allocator()
{
    return velto_common_default_allocator();
}

} // namespace

namespace {

// One period of a seed's payload and, behind it, its start again, so that
// any copy of up to a period's length is one memcpy.
const uint8_t* patternTable(uint32_t seed)
{
    static std::mutex mutex;
    static std::map<uint32_t, std::vector<uint8_t>> tables;
    std::lock_guard<std::mutex> lock(mutex);
    // A map keeps its elements in place when others are added, and a filled table is not resized
    // again, so the pointer returned stays valid after the lock is released.
    std::vector<uint8_t>& table = tables[seed];
    if (table.empty()) {
        table.resize(2 * PATTERN_PERIOD);
        // The seed changes only the upper 32 bits, so the lower ones keep the constant's value and
        // the state can't start at zero, from which the shifts and XORs below would yield nothing
        // but zeros.
        uint64_t x = (static_cast<uint64_t>(seed) << 32) ^ 0x9E3779B97F4A7C15ull;
        for (size_t i = 0; i < PATTERN_PERIOD; i++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            table[i] = static_cast<uint8_t>(x >> 24);
        }
        std::copy(table.begin(), table.begin() + PATTERN_PERIOD, table.begin() + PATTERN_PERIOD);
    }
    return table.data();
}

} // namespace

// The result is good for PATTERN_PERIOD bytes from any offset: the remainder is at most one less
// than the period, and the table holds two periods.
const uint8_t* patternAt(uint64_t offset, uint32_t seed)
{
    return patternTable(seed) + offset % PATTERN_PERIOD;
}

uint32_t readU32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// These five bytes, flags and a big-endian timestamp, are the header that forEachExtension skips
// before it looks for extensions.
PacketBuilder::PacketBuilder(uint8_t flags, uint32_t timestamp)
{
    bytes_.push_back(flags);
    putU32(bytes_, timestamp);
}

PacketBuilder& PacketBuilder::ext(uint16_t type, const Bytes& value)
{
    putU16(bytes_, type);
    // The length field has 16 bits, so a value must not exceed 65535 bytes for the packet to stay
    // well-formed.
    putU16(bytes_, static_cast<uint16_t>(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
}

PacketBuilder& PacketBuilder::u32(uint16_t type, uint32_t value)
{
    Bytes v;
    putU32(v, value);
    return ext(type, v);
}

// The value is four 32-bit words, the last of them zero here, followed by two words per gap pair:
// 16 bytes without pairs, 32 with two.
PacketBuilder& PacketBuilder::ack(uint32_t maxAcked, uint32_t windowSize, uint32_t timestampEcho,
                                  const std::vector<std::pair<uint32_t, uint32_t>>& pairs)
{
    Bytes v;
    putU32(v, maxAcked);
    putU32(v, windowSize);
    putU32(v, timestampEcho);
    putU32(v, 0);
    for (const auto& [ackGap, nackGap] : pairs) {
        putU32(v, ackGap);
        putU32(v, nackGap);
    }
    return ext(VELTO_STREAM_EXTENSION_ACK, v);
}

PacketBuilder& PacketBuilder::data(uint32_t seq, const Bytes& payload)
{
    Bytes v;
    putU32(v, seq);
    v.insert(v.end(), payload.begin(), payload.end());
    return ext(VELTO_STREAM_EXTENSION_DATA, v);
}

// Appends without type or length, so a test can write extensions that the other methods would not
// produce, such as one cut short.
PacketBuilder& PacketBuilder::raw(const Bytes& bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

namespace {

// Calls visit(type, offset of the value, length) for every extension of a
// well-formed packet, up to the first that runs past its end.
template <typename Visit>
void forEachExtension(const Bytes& packet, Visit visit)
{
    size_t pos = 5;
    // A tail too short for type and length is ignored. A 13-byte packet with one 4-byte value is
    // visited once, at offset 9, and the walk ends at position 13.
    while (pos + 4 <= packet.size()) {
        uint16_t type = static_cast<uint16_t>((packet[pos] << 8) | packet[pos + 1]);
        uint16_t length = static_cast<uint16_t>((packet[pos + 2] << 8) | packet[pos + 3]);
        if (pos + 4 + length > packet.size()) {
            break;
        }
        visit(type, pos + 4, length);
        pos += 4 + length;
    }
}

} // namespace

size_t countExtensions(const Bytes& packet, uint16_t type)
{
    size_t count = 0;
    forEachExtension(packet, [&](uint16_t t, size_t, uint16_t) { count += t == type ? 1 : 0; });
    return count;
}

std::vector<ParsedExtension> parseExtensions(const Bytes& packet)
{
    std::vector<ParsedExtension> out;
    forEachExtension(packet, [&](uint16_t type, size_t at, uint16_t length) {
        out.push_back({type, Bytes(packet.begin() + static_cast<long>(at),
                                   packet.begin() + static_cast<long>(at + length))});
    });
    return out;
}

// Endpoint.

Endpoint::Endpoint(std::string name, const uint32_t* clock) : name_(std::move(name)), clock_(clock)
{
    module_.logger = nullptr;
    module_.alloc_send_segment = &Endpoint::allocSend;
    module_.free_send_segment = &Endpoint::freeSend;
    module_.alloc_recv_segment = &Endpoint::allocRecv;
    module_.free_recv_segment = &Endpoint::freeRecv;
    module_.notify_event = &Endpoint::notify;
    velto_stream_init(&stream_, &module_, this);
    velto_stream_set_application_event_callback(&stream_, &Endpoint::applicationEvent, this);
    velto_common_log_init(&log_, &Endpoint::logCallback, this);
}

Endpoint::~Endpoint()
{
    // The engine goes first, because the segments it frees land in the spare lists that are
    // emptied next. A released endpoint has had its engine destroyed already.
    if (!gone_) {
        velto_stream_destroy(&stream_);
    }
    for (velto_stream_send_segment* segment : spareSend_) {
        velto_common_allocator_free(allocator(), segment);
    }
    for (velto_stream_recv_segment* segment : spareRecv_) {
        velto_common_allocator_free(allocator(), segment);
    }
}

void Endpoint::captureLog(bool on)
{
    module_.logger = on ? &log_ : nullptr;
}

// A segment and its data are one block. Segments come back to a spare list
// and are handed out again, zeroed like a fresh one, as long as the size
// asked for is the same.
namespace {

template <typename Segment>
Segment* takeSegment(std::vector<Segment*>& spares, size_t size)
{
    Segment* segment = nullptr;
    // Only the most recently returned spare is looked at. If its size differs it stays in the list
    // and a new block is allocated.
    if (!spares.empty() && spares.back()->capacity == size) {
        segment = spares.back();
        spares.pop_back();
        // The data pointer has to survive the clearing of the record. The payload bytes behind it
        // are left as they were.
        uint8_t* data = segment->data;
        memset(segment, 0, sizeof(*segment));
        segment->data = data;
    } else {
        segment = static_cast<Segment*>(velto_common_allocator_calloc(allocator(), 1, sizeof(Segment) + size));
        segment->data = reinterpret_cast<uint8_t*>(segment + 1);
    }
    // The capacity is kept in 16 bits and compared with the requested size on reuse, so sizes must
    // stay within 65535.
    segment->capacity = static_cast<uint16_t>(size);
    return segment;
}

} // namespace

velto_stream_send_segment* Endpoint::allocSend(size_t size, void* userData)
{
    auto* self = static_cast<Endpoint*>(userData);
    // Simulates an allocation failure. It returns before the count goes up, so liveSendSegments
    // covers only segments really handed out.
    if (self->failSendAllocation) {
        return nullptr;
    }
    self->liveSendSegments++;
    return takeSegment(self->spareSend_, size);
}

void Endpoint::freeSend(velto_stream_send_segment* segment, void* userData)
{
    auto* self = static_cast<Endpoint*>(userData);
    self->liveSendSegments--;
    self->spareSend_.push_back(segment);
}

velto_stream_recv_segment* Endpoint::allocRecv(size_t size, void* userData)
{
    auto* self = static_cast<Endpoint*>(userData);
    if (self->failRecvAllocation) {
        return nullptr;
    }
    self->liveRecvSegments++;
    return takeSegment(self->spareRecv_, size);
}

void Endpoint::freeRecv(velto_stream_recv_segment* segment, void* userData)
{
    auto* self = static_cast<Endpoint*>(userData);
    self->liveRecvSegments--;
    self->spareRecv_.push_back(segment);
}

void Endpoint::notify(velto_stream_module_event, void*)
{
    // The simulation pumps every endpoint after every step anyway.
}

void Endpoint::logCallback(void* userData, int, const char*, const char*, int, const char* fmt, va_list args)
{
    char buffer[2048];
    vsnprintf(buffer, sizeof(buffer), fmt, args);
    static_cast<Endpoint*>(userData)->logLines.emplace_back(buffer);
}

bool Endpoint::timerDue() const
{
    // The signed difference keeps working when the 32-bit clock wraps: with a deadline of
    // 0xFFFFFFFE and a clock of 5 it is -7, so the timer is due. Both must lie less than 2^31 ms
    // apart.
    return timerArmed_ && static_cast<int32_t>(timerAt_ - *clock_) <= 0;
}

void Endpoint::fireTimer()
{
    // Disarmed before the pump, which may arm it anew. The other way round a new deadline would be
    // lost.
    timerArmed_ = false;
    velto_stream_timer_fired(&stream_);
    pump();
}

void Endpoint::applicationEvent(velto_stream_application_event_type type, void* userData)
{
    auto* self = static_cast<Endpoint*>(userData);
    if (self->gone_) {
        return;
    }
    // Application events go into the same list as the engine's action events, so a test can check
    // how the two interleave.
    if (self->recordEvents) {
        self->events.push_back(ET_APPLICATION_EVENT);
    }
    self->handleEvent(type);
}

void Endpoint::handleEvent(velto_stream_application_event_type type)
{
    applicationEvents.push_back(type);
    // The test's hook runs before the bulk handling and may release the endpoint; writeMore and
    // readAll check for that themselves.
    if (onEvent) {
        onEvent(type);
    }
    if (bulk) {
        if (type == APPLICATION_EVENT_TYPE_OPENED ||
            type == APPLICATION_EVENT_TYPE_DATA_WRITE) {
            writeMore();
        }
        if (type == APPLICATION_EVENT_TYPE_DATA_READY ||
            type == APPLICATION_EVENT_TYPE_READ_CLOSED) {
            readAll();
        }
    }
}

void Endpoint::pump()
{
    // A healthy engine settles within a few thousand actions per round.
    for (int round = 0; round < 100000; round++) {
        if (gone_) {
            return;
        }
        // Restored to full size in every round, since a send trims the buffer and the link may
        // have swapped it for another.
        packet_.resize(packetRoom);
        // Tells release() that the engine is on the call stack, so that it leaves the destruction
        // to the check after the step.
        inStep_ = true;
        velto_stream_action action = velto_stream_next_action(&stream_, now(), packet_.data(), packet_.size());
        inStep_ = false;
        if (gone_) {
            // Released by the application from an event of this step.
            velto_stream_destroy(&stream_);
            return;
        }
        if (recordEvents) {
            events.push_back(action.event);
        }
        switch (action.type) {
            case VELTO_STREAM_ACTION_ACCEPT:
                if (onAccept) {
                    onAccept();
                } else {
                    velto_stream_accept(&stream_, now());
                }
                continue;
            case VELTO_STREAM_ACTION_SEND:
                packet_.resize(action.packetLength);
                packetsSent++;
                // Counted before delivery, because the receiver of the buffer may take its
                // contents away.
                dataExtensionsSent += countExtensions(packet_, VELTO_STREAM_EXTENSION_DATA);
                deliver(packet_);
                velto_stream_packet_sent(&stream_);
                continue;
            case VELTO_STREAM_ACTION_NONE: break;
        }
        // Asked only once the engine has no action left. A wake that neither arms nor cancels
        // leaves the current timer untouched.
        velto_stream_wake wake = velto_stream_next_wake(&stream_, now());
        if (wake.kind == VELTO_STREAM_WAKE_ARM) {
            // Virtual time: the deadline itself, without a real timer's slack.
            timerArmed_ = true;
            timerAt_ = wake.at;
        } else if (wake.kind == VELTO_STREAM_WAKE_CANCEL) {
            timerArmed_ = false;
        }
        return;
    }
    throw std::runtime_error(name_ + ": engine does not settle");
}

void Endpoint::receive(const Bytes& packet, bool pumpAfter)
{
    // A released endpoint answers with an RST, but not to an RST, or two released endpoints would
    // answer each other forever. The emptiness test must come first, as it guards the access to
    // the first byte.
    if (gone_) {
        if (packet.empty() || (packet[0] & VELTO_STREAM_FLAG_RST) == 0) {
            sendRst();
        }
        return;
    }
    velto_stream_handle_packet(&stream_, now(), packet.data(), packet.size());
    // Within a batch the caller passes false for all but the last packet, so the engine takes in
    // the whole batch before it acts.
    if (pumpAfter) {
        pump();
    }
}

void Endpoint::deliver(Bytes& packet)
{
    // The plain hook wins over the taking one, which may leave other contents in the packet. With
    // neither set the packet vanishes.
    if (send) {
        send(packet);
    } else if (sendTaking) {
        sendTaking(packet);
    }
}

void Endpoint::sendRst()
{
    Bytes rst(5);
    velto_stream_create_rst_packet(rst.data(), rst.size());
    deliver(rst);
}

void Endpoint::abort()
{
    if (gone_) {
        return;
    }
    // Both the question and the RST come before release(), which may destroy the engine.
    if (velto_stream_needs_rst(&stream_)) {
        sendRst();
    }
    release();
}

void Endpoint::release()
{
    if (gone_) {
        return;
    }
    // Set before the engine is destroyed, so that an event raised from then on is ignored by
    // applicationEvent.
    gone_ = true;
    timerArmed_ = false;
    // From inside the engine's step the record stays until the step returns.
    if (!inStep_) {
        velto_stream_destroy(&stream_);
    }
}

// The write seed must equal the peer's read seed and the other way round, or intact data is
// reported as corrupt. A total of 0 without closing merely switches bulk mode on; bytesToWrite can
// be raised later.
void Endpoint::startBulk(uint64_t total, uint32_t wSeed, uint32_t rSeed, bool closeAfter)
{
    bulk = true;
    bytesToWrite = total;
    writeSeed = wSeed;
    readSeed = rSeed;
    closeAfterWrite = closeAfter;
    writeMore();
}

void Endpoint::writeMore()
{
    if (gone_) {
        return;
    }
    while (bytesWritten < bytesToWrite) {
        // Straight from the pattern's table: a period at a time at most.
        size_t n = static_cast<size_t>(std::min<uint64_t>(PATTERN_PERIOD, bytesToWrite - bytesWritten));
        size_t written = 0;
        velto_stream_status status =
            velto_stream_write_buffer(&stream_, now(), patternAt(bytesWritten, writeSeed), n, &written);
        if (status != VELTO_STREAM_STATUS_OK) {
            return;
        }
        bytesWritten += written;
        // A short write means that the engine takes no more for now. The next DATA_WRITE event
        // calls this again and continues from bytesWritten, so the pattern has no gap.
        if (written < n) {
            return;
        }
    }
    if (closeAfterWrite && !closeCalled && bytesWritten == bytesToWrite) {
        closeCalled = true;
        velto_stream_close(&stream_, now());
    }
}

void Endpoint::readAll()
{
    if (gone_ || readPaused) {
        return;
    }
    // The comparison below reads up to this many bytes from the pattern, so the chunk must not be
    // larger than PATTERN_PERIOD.
    const size_t chunkSize = 4096;
    readChunk_.resize(chunkSize);
    for (;;) {
        size_t n = 0;
        velto_stream_status status = velto_stream_read_buffer(&stream_, readChunk_.data(), chunkSize, &n);
        // Checked before the status, so bytes that arrive together with the end of the stream are
        // compared and counted too.
        if (n > 0 && memcmp(readChunk_.data(), patternAt(bytesRead, readSeed), n) != 0) {
            readCorrupt = true;
        }
        bytesRead += n;
        if (status == VELTO_STREAM_STATUS_EOF) {
            readEof = true;
            return;
        }
        if (status != VELTO_STREAM_STATUS_OK || n == 0) {
            return;
        }
    }
}

// Simulation.

Simulation::Simulation(LinkModel model) : model_(model), rng_(model.seed)
{
    a.sendTaking = [this](Bytes& p) { transmit(a, b, p); };
    b.sendTaking = [this](Bytes& p) { transmit(b, a, p); };
    uint8_t nonce[VELTO_STREAM_NONCE_SIZE] = {1, 0, 0, 0, 0, 0, 0, 0};
    velto_stream_set_initiator(a.stream());
    velto_stream_set_responder_nonce(b.stream(), nonce);
}

void Simulation::transmit(Endpoint& from, Endpoint& to, Bytes& packet)
{
    if (dropFilter && dropFilter(from, packet)) {
        dropped++;
        return;
    }
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    if (model_.loss > 0 && chance(rng_) < model_.loss) {
        dropped++;
        return;
    }
    // A limit of 0 means no limit. The test is made once per packet, before duplication: with a
    // limit of 92 and 91 queued, a duplicated packet brings the queue to 93.
    if (model_.queueLimit > 0 && queuedTo(to) >= model_.queueLimit) {
        dropped++;
        return;
    }
    int copies = model_.duplicate > 0 && chance(rng_) < model_.duplicate ? 2 : 1;
    if (copies == 2) {
        duplicated++;
    }
    std::uniform_int_distribution<uint32_t> jitter(0, model_.jitterMs);
    for (int i = 0; i < copies; i++) {
        // The jitter includes both ends: a latency of 1 and a jitter of 3 give delays of 1 to 4
        // ms.
        uint32_t delay = model_.latencyMs + (model_.jitterMs > 0 ? jitter(rng_) : 0);
        // The last copy takes the sender's buffer, which gets a spare one back.
        Bytes carried;
        if (i + 1 < copies) {
            carried = copyOf(packet);
        } else {
            carried.swap(packet);
            if (!spare_.empty()) {
                packet.swap(spare_.back());
                spare_.pop_back();
            }
        }
        queuedTo(to)++;
        InFlight item{now + delay, order_++, &to, std::move(carried)};
        // With a constant delay packets arrive in the order they were sent, so a plain queue does.
        // Jitter can reorder them and needs the heap. takeLinkNext makes the same choice, so the
        // jitter must not switch between zero and non-zero while packets are in flight.
        if (model_.jitterMs == 0) {
            fifo_.push_back(std::move(item));
        } else {
            link_.push(std::move(item));
        }
    }
}

Bytes Simulation::copyOf(const Bytes& packet)
{
    if (spare_.empty()) {
        return packet;
    }
    Bytes copy = std::move(spare_.back());
    spare_.pop_back();
    // Assigning into a used buffer keeps its capacity, which usually spares an allocation.
    copy.assign(packet.begin(), packet.end());
    return copy;
}

// The link must not be empty.
Simulation::InFlight Simulation::takeLinkNext()
{
    if (model_.jitterMs == 0) {
        InFlight item = std::move(fifo_.front());
        fifo_.pop_front();
        return item;
    }
    // Moved out before the pop: the heap only looks at the time and the
    // order, which the move leaves in place.
    InFlight item = std::move(const_cast<InFlight&>(link_.top()));
    link_.pop();
    return item;
}

bool Simulation::connect(uint32_t contentType, uint32_t maxMs)
{
    velto_stream_open(a.stream(), contentType);
    // Opening alone sends nothing through the link; the pump carries the engine's first packet
    // there.
    a.pump();
    return runUntil(
        [this] {
            return a.stream()->state == VELTO_STREAM_STATE_ESTABLISHED &&
                   b.stream()->state == VELTO_STREAM_STATE_ESTABLISHED;
        },
        maxMs);
}

// Each step jumps to the earliest pending moment, delivers what is due, then fires due timers,
// then the tick. It returns false when time or steps run out, or when nothing is pending, unless
// the condition holds.
bool Simulation::runUntil(const std::function<bool()>& done, uint32_t maxVirtualMs, uint64_t maxSteps)
{
    uint32_t deadline = now + maxVirtualMs;
    for (uint64_t step = 0; step < maxSteps; step++) {
        if (done()) {
            return true;
        }
        // Next moment at which anything can happen.
        bool any = false;
        uint32_t next = 0;
        auto consider = [&](uint32_t t) {
            if (!any || static_cast<int32_t>(t - next) < 0) {
                next = t;
                any = true;
            }
        };
        if (!linkEmpty()) {
            consider(linkNext().at);
        }
        for (Endpoint* e : {&a, &b}) {
            if (e->timerArmed()) {
                consider(e->timerAt());
            }
        }
        if (tickMs > 0) {
            // Zero stands for a tick not yet scheduled; the first one falls tickMs after the
            // current time.
            if (nextTick_ == 0) {
                nextTick_ = now + tickMs;
            }
            consider(nextTick_);
        }
        if (!any) {
            return false;
        }
        // A moment already past is handled at the current time, so the clock never runs backwards.
        if (static_cast<int32_t>(next - now) > 0) {
            now = next;
        }
        // The deadline itself still counts: starting at 5000 with 100 ms, an event at 5100 is
        // handled, while one at 5101 ends the run with the clock left at 5101.
        if (static_cast<int32_t>(now - deadline) > 0) {
            return false;
        }
        size_t batch = 0;
        while (!linkEmpty() && static_cast<int32_t>(linkNext().at - now) <= 0) {
            InFlight item = takeLinkNext();
            queuedTo(*item.to)--;
            delivered++;
            batch++;
            // The batch ends at its limit and where the next packet goes elsewhere or later.
            bool last = batch >= model_.receiveBatch || linkEmpty() || linkNext().to != item.to ||
                        static_cast<int32_t>(linkNext().at - now) > 0;
            item.to->receive(item.packet, last);
            batch = last ? 0 : batch;
            // The buffer goes back to the pool from which transmit and copyOf draw.
            spare_.push_back(std::move(item.packet));
        }
        for (Endpoint* e : {&a, &b}) {
            // Looked at only after delivery, since a packet may have moved or cancelled the timer.
            if (e->timerDue()) {
                e->fireTimer();
            }
        }
        if (tickMs > 0 && static_cast<int32_t>(nextTick_ - now) <= 0) {
            nextTick_ = now + tickMs;
            if (onTick) {
                onTick();
            }
        }
    }
    return done();
}

BulkRun::BulkRun(LinkModel model, bool bothWays) : sim(model), bothWays_(bothWays)
{
    for (Endpoint* e : {&sim.a, &sim.b}) {
        velto_stream_set_segment_sizes(e->stream(), VELTO_STREAM_OFFERED_SEGMENT_SIZE,
                                       VELTO_STREAM_OFFERED_SEGMENT_SIZE);
        // Keeps the event list from growing throughout a long run.
        e->recordEvents = false;
    }
    connected_ = sim.connect();
    // The seeds are crossed, so each side checks the other's pattern. Nothing is written yet, and
    // the streams stay open between transfers.
    sim.a.startBulk(0, 1, 2, false);
    sim.b.startBulk(0, 2, 1, false);
}

bool BulkRun::transfer(uint64_t bytes)
{
    if (!connected_) {
        return false;
    }
    // Targets build on what has been read so far, so transfers can follow one another: after
    // 4194304 bytes, another 4194304 aim at 8388608. In a one-way run the target for a is what it
    // has already read.
    const uint64_t targetB = sim.b.bytesRead + bytes;
    const uint64_t targetA = sim.a.bytesRead + (bothWays_ ? bytes : 0);
    for (Endpoint* e : {&sim.a, &sim.b}) {
        if (e == &sim.a || bothWays_) {
            e->bytesToWrite += bytes;
            e->writeMore();
            // writeMore only fills the engine's buffer; the pump sends the first packets, without
            // which the simulation might find nothing pending.
            e->pump();
        }
    }
    bool done = sim.runUntil([&] { return sim.b.bytesRead >= targetB && sim.a.bytesRead >= targetA; }, 3600 * 1000);
    // Equality also catches surplus bytes. The corruption flags are not cleared here, so one bad
    // transfer makes the later ones fail as well.
    return done && sim.b.bytesRead == targetB && sim.a.bytesRead == targetA && !sim.a.readCorrupt &&
           !sim.b.readCorrupt;
}

} // namespace velto::streamtest
