/*
 * Runs the client engine in virtual time and plays its peer. A test executes requests, takes the
 * datagrams that run() returns, decodes them with see(), builds a reply with Answer and passes it
 * to deliver(), which runs the loop again. Completions arrive in a static callback that copies
 * what the response holds, so tests compare snapshots and not engine memory. The harness itself
 * moves the clock only in fireNextTimer, which wants a settled loop, so run() comes before it, and
 * again after it to collect what the timer caused.
 */
#pragma once
// Helpers for driving the client engine without sockets: a virtual clock, the
// owner's event loop, and a peer that reads requests and writes answers.

#include <coap/velto_coap_client.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace velto::coaptest {

using Bytes = std::vector<uint8_t>;

inline Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Without the i / 251 term the bytes would repeat every 256, and two swapped blocks of that size
// would look alike. With it byte 0 is 0 and byte 256 is 1 (1792 + 1, cut to eight bits).
inline Bytes pattern(size_t length, uint8_t seed = 0)
{
    Bytes out(length);
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(i * 7 + seed + i / 251);
    }
    return out;
}

// A datagram as the peer sees it.
struct Seen {
    // Decoded from raw below, not from the caller's bytes. A pointer it keeps into the datagram
    // follows raw's buffer when a Seen is moved, but not when it is copied.
    velto_coap_message m{};
    Bytes raw;
    std::vector<std::string> path;
    Bytes token;
    Bytes payload;
    std::vector<uint16_t> optionNumbers;

    bool hasBlock1() const { return m.hasBlock1; }
    // Meaningful only when hasBlock1() holds. A value of 26 reads as block 1, more to come, size
    // exponent 2 (16 + 8 + 2).
    uint32_t block1Num() const { return m.block1 >> 4; }
    bool block1More() const { return (m.block1 & 8) != 0; }
    uint32_t block1Szx() const { return m.block1 & 7; }
};

// A datagram that does not decode fails the test without stopping it, so the fields are still
// filled from whatever the decoder left in m.
inline Seen see(const Bytes& raw)
{
    Seen s;
    s.raw = raw;
    EXPECT_TRUE(velto_coap_decode_message(s.raw.data(), s.raw.size(), &s.m));
    s.token.assign(s.m.token, s.m.token + s.m.tokenLength);
    if (s.m.payload != nullptr) {
        s.payload.assign(s.m.payload, s.m.payload + s.m.payloadLength);
    }
    velto_coap_option_iterator it;
    velto_coap_option_iterator_init(&it, s.m.options, s.m.options + s.m.optionsLength);
    while (velto_coap_option_iterator_next(&it) != nullptr) {
        // Repeated options are listed each time, in datagram order: a path of two segments puts
        // its number in twice.
        s.optionNumbers.push_back(it.option);
        if (it.option == VELTO_COAP_OPTION_URI_PATH) {
            s.path.emplace_back(reinterpret_cast<const char*>(it.valueBegin),
                                static_cast<size_t>(it.valueEnd - it.valueBegin));
        }
    }
    return s;
}

// An answer built option by option (options must be added in ascending order).
class Answer {
public:
    // The token has to fit the header's token array, as the copy takes its length from the vector
    // alone.
    Answer(uint8_t type, uint8_t code, uint16_t messageId, const Bytes& token = {})
    {
        velto_coap_header h{};
        h.type = type;
        h.code = code;
        h.messageId = messageId;
        h.tokenLength = static_cast<uint8_t>(token.size());
        std::copy(token.begin(), token.end(), h.token);
        // Sized once, before p_ points into it, and never resized, since growth would move the
        // bytes away from p_. For the same reason an Answer is used in place and not copied.
        buffer_.resize(2048);
        p_ = velto_coap_encode_header(&h, buffer_.data(), end());
    }
    // The encoder takes the distance from the previous option, not the number itself: 12 followed
    // by 27 passes 12 and then 15. The same number twice passes 0, which repeats the option.
    Answer& uintOption(uint16_t number, uint32_t value)
    {
        p_ = velto_coap_encode_uint_option(static_cast<uint16_t>(number - previous_), value, p_, end());
        previous_ = number;
        return *this;
    }
    Answer& option(uint16_t number, const Bytes& value)
    {
        p_ = velto_coap_encode_option(static_cast<uint16_t>(number - previous_), value.data(),
                                      value.size(), p_, end());
        previous_ = number;
        return *this;
    }
    Answer& payload(const Bytes& bytes)
    {
        p_ = velto_coap_encode_payload(bytes.data(), bytes.size(), p_, end());
        return *this;
    }
    Bytes bytes() const
    {
        // A null write position fails the test and gives an empty datagram, so no offset is
        // computed from it.
        EXPECT_NE(p_, nullptr);
        return p_ ? Bytes(buffer_.cbegin(), buffer_.cbegin() + (p_ - buffer_.data())) : Bytes();
    }

private:
    uint8_t* end() { return buffer_.data() + buffer_.size(); }
    Bytes buffer_;
    uint8_t* p_ = nullptr;
    uint16_t previous_ = 0;
};

// The inverse of the block1 readers in Seen: block 2 with more to come and exponent 6 gives 32 + 8
// + 6 = 46. An exponent above 7 would spill into the more bit.
inline uint32_t blockValue(uint32_t num, bool more, uint32_t szx)
{
    return num << 4 | (more ? 8u : 0u) | szx;
}

// What a request's completion saw.
struct Completion {
    int status = -1;
    uint16_t code = 0;
    Bytes payload;
    bool hasContentFormat = false;
    uint16_t contentFormat = 0;
    bool hasObserve = false;
    uint32_t observe = 0;
};

// Counts what the engine allocates, to check how the body buffer grows.
struct CountingAllocator {
    // Static, so the counts carry over from one test to the next unless reset() is called first.
    static inline size_t calls = 0;
    static inline size_t bytes = 0;
    // How many allocations succeed before the rest fail: 0 fails the first one, 2 fails the third.
    // Refused calls are not counted, so failures go on until reset().
    static inline size_t failAfter = SIZE_MAX;
    static void* calloc(size_t count, size_t size)
    {
        if (calls >= failAfter) {
            return nullptr;
        }
        ++calls;
        // A running total of what was requested; free() takes nothing off it.
        bytes += count * size;
        return ::calloc(count, size);
    }
    static void free(void* p) { ::free(p); }
    static void reset()
    {
        calls = 0;
        bytes = 0;
        failAfter = SIZE_MAX;
    }
    static const velto_common_allocator* record()
    {
        static const velto_common_allocator a = {&CountingAllocator::calloc, &CountingAllocator::free};
        return &a;
    }
};

// Owns one engine and runs its owner's loop in virtual time.
class EngineHarness {
public:
    // A start near the top of the range tests the wrap of the clock: from 4294967000 it passes
    // zero after 296 ms.
    explicit EngineHarness(uint32_t start = 1000, const velto_common_allocator* allocator = nullptr)
        : now(start)
    {
        EXPECT_EQ(velto_coap_client_init(&client, allocator ? allocator : velto_common_default_allocator(),
                                         &EngineHarness::onNotify, this),
                  VELTO_COAP_ERROR_OK);
    }
    ~EngineHarness()
    {
        // Frees whatever is still in requests_, so a test that ends a request early must use
        // free() below, or it would be freed twice.
        for (auto* r : requests_) {
            velto_coap_client_request_free(r);
        }
        velto_coap_client_deinit(&client);
    }
    // The engine holds this object's address as user data and the requests are made with the
    // address of client, so neither may move.
    EngineHarness(const EngineHarness&) = delete;
    EngineHarness& operator=(const EngineHarness&) = delete;

    velto_coap_client_request* request(uint8_t method, std::vector<std::string> path,
                                       void* connection = nullptr)
    {
        // The strings reach their final place before c_str is taken: a short string keeps its
        // characters inside the object, and moving it later would leave the pointers behind.
        auto& segments = paths_.emplace_back(std::move(path));
        auto& pointers = pointers_.emplace_back();
        for (auto& s : segments) {
            pointers.push_back(s.c_str());
        }
        auto* r = velto_coap_client_request_new(&client, method, pointers.size(), pointers.data(),
                                                &EngineHarness::onCompletion, this, connection);
        EXPECT_NE(r, nullptr);
        requests_.push_back(r);
        return r;
    }

    // That many GET requests, executed in order.
    std::vector<velto_coap_client_request*> executeGets(int count)
    {
        std::vector<velto_coap_client_request*> made;
        for (int i = 0; i < count; ++i) {
            made.push_back(request(1, {"x"}));
            velto_coap_client_request_execute(made.back());
        }
        return made;
    }

    // A request with the whole body as its payload, executed.
    velto_coap_client_request* upload(uint8_t method, std::vector<std::string> path, const Bytes& body)
    {
        auto* r = request(method, std::move(path));
        velto_coap_client_request_set_payload(r, body.data(), body.size());
        velto_coap_client_request_execute(r);
        return r;
    }

    // The owner's loop: deliver completions, collect datagrams, stop at WAIT.
    std::vector<Bytes> run()
    {
        std::vector<Bytes> sent;
        // Bounds the loop, so an engine that always reports more work fails the test instead of
        // hanging it.
        for (int guard = 0; guard < 10000; ++guard) {
            int event = velto_coap_client_get_next_event(&client, now);
            if (event == VELTO_COAP_CLIENT_EVENT_CALLBACK) {
                velto_coap_client_handle_callback(&client);
            } else if (event == VELTO_COAP_CLIENT_EVENT_SEND) {
                uint8_t buffer[1500];
                void* connection = nullptr;
                uint8_t* end = velto_coap_client_create_packet(&client, now, buffer,
                                                               buffer + packetLimit, &connection);
                // A null end adds no datagram but does not stop the loop: a request that did not
                // fit has then ended, and its completion comes as the next event.
                if (end != nullptr) {
                    sent.emplace_back(buffer, end);
                    connections.push_back(connection);
                }
            } else {
                lastEvent = event;
                return sent;
            }
        }
        ADD_FAILURE() << "event loop did not settle";
        return sent;
    }

    // Advances the clock to the next deadline if it is due by `limit`.
    bool fireNextTimer(uint32_t limit)
    {
        // Completions or datagrams still pending give false and leave the clock alone.
        if (velto_coap_client_get_next_event(&client, now) != VELTO_COAP_CLIENT_EVENT_WAIT) {
            return false;
        }
        uint32_t next = velto_coap_client_get_next_timeout(&client, now);
        // The signed difference holds across the wrap: a deadline of 5 against a limit of
        // 4294967290 is 11 ms too late, not long past.
        if (static_cast<int32_t>(next - limit) > 0) {
            return false;
        }
        now = next;
        velto_coap_client_handle_timeout(&client, now);
        return true;
    }

    // Runs the loop after a rejected datagram too, so a reset owed for it shows up in the result.
    // No time passes.
    std::vector<Bytes> deliver(const Bytes& datagram, int expectedResult = 0, void* connection = nullptr)
    {
        EXPECT_EQ(velto_coap_client_handle_packet(&client, now, datagram.data(), datagram.size(), connection),
                  expectedResult);
        return run();
    }

    void free(velto_coap_client_request* r)
    {
        // Only the ownership entry goes; recorded completions stay under the pointer and can still
        // be read after the request is freed.
        requests_.erase(std::remove(requests_.begin(), requests_.end(), r), requests_.end());
        velto_coap_client_request_free(r);
    }

    // Null until a completion has been delivered. The entry is overwritten by the next one, so a
    // pointer kept across run() shows the newest.
    const Completion* completion(velto_coap_client_request* r) const
    {
        auto it = last_.find(r);
        return it == last_.end() ? nullptr : &it->second;
    }
    const std::vector<Completion>& all(velto_coap_client_request* r) { return history_[r]; }

    velto_coap_client client{};
    uint32_t now;
    // At most 1500, the size of the buffer in run(). A smaller value makes messages fail to fit.
    size_t packetLimit = 1024;
    int notifications = 0;
    int lastEvent = -1;
    // One entry per datagram, but gathered over all runs, while run() returns only its own
    // datagrams.
    std::vector<void*> connections;

private:
    static void onNotify(void* userData) { ++static_cast<EngineHarness*>(userData)->notifications; }
    static void onCompletion(velto_coap_client_request* r, void* userData)
    {
        auto* self = static_cast<EngineHarness*>(userData);
        Completion c;
        c.status = velto_coap_client_request_get_status(r);
        auto* response = velto_coap_client_request_get_response(r);
        c.code = velto_coap_client_response_get_code(response);
        const uint8_t* data = nullptr;
        size_t length = 0;
        if (velto_coap_client_response_get_payload(response, &data, &length)) {
            c.payload.assign(data, data + length);
        }
        c.hasContentFormat = velto_coap_client_response_get_content_format(response, &c.contentFormat);
        c.hasObserve = velto_coap_client_response_get_observe(response, &c.observe);
        // A request that observes completes many times: last_ keeps the newest, history_ all of
        // them in order.
        self->last_[r] = c;
        self->history_[r].push_back(c);
    }

    // Lists: the engine borrows the segment pointers, which must not move.
    std::list<std::vector<std::string>> paths_;
    std::list<std::vector<const char*>> pointers_;
    std::vector<velto_coap_client_request*> requests_;
    std::map<velto_coap_client_request*, Completion> last_;
    std::map<velto_coap_client_request*, std::vector<Completion>> history_;
};

} // namespace velto::coaptest
