#pragma once
// The device core and the UDP tunnel module on the test platform, in virtual
// time: client connections over a transport that passes records in the clear
// (so the test speaks CoAP and datagrams to the real core), UDP sockets that
// the test reads and feeds, and an authorization module that answers by
// action on the next turn of the event queue.

#include <test_support/test_platform.h>

#include <core/vc_device.h>
#include <modules/udp_tunnel/vm_udp_tunnel.h>

#include <coap/velto_coap_codec.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace udp_tunnel_test {

using Bytes = std::vector<uint8_t>;

class Harness;

struct FakeConnection {
    vp_dtls_data_handler data = nullptr;
    vp_dtls_event_handler event = nullptr;
    void* userData = nullptr;
    bool opened = false;
    bool destroyed = false;
    int closeRequests = 0;
    uint32_t received = 0;
    std::vector<Bytes> sent;  // every application record the device sent
    std::vector<vp_dtls_send_context*> pending;
};

// A UDP socket that keeps the promises of vp_udp.h as the libevent platform
// does. A try-send takes what the socket has room for; one that finds none
// answers "again", and so do the next ones until a send wait. With
// holdTrySends and a give-back handler set, try-sends are held instead, for
// the harness's end of turn (Harness::endTurn, also when the device settles),
// which sends what the socket then has room for and gives the rest back, the
// newest first. A send wait completes at once unless a try-send found no
// room since the last one; then when the test makes room
// (Harness::makeRoom).
struct FakeSocket {
    Harness* harness = nullptr;
    bool destroyed = false;
    bool aborted = false;
    uint16_t port = 0;
    vp_completion_event* recvWait = nullptr;
    std::deque<std::pair<vp_udp_endpoint, Bytes>> inbox;
    std::vector<std::pair<vp_udp_endpoint, Bytes>> sent;
    size_t sendRoom = SIZE_MAX;  // datagrams the socket takes from now on
    bool refused = false;        // a try-send found no room since the last send wait
    vp_completion_event* sendWait = nullptr;
    bool holdTrySends = false;
    vp_udp_give_back_handler giveBack = nullptr;
    void* giveBackOwner = nullptr;
    size_t givenBack = 0;  // held datagrams the socket had no room for
    // Sends with a completion that the test completes (Harness::completeSends).
    bool holdCompletions = false;
    std::deque<vp_completion_event*> pendingSends;
};

struct Question {
    std::string action;
    uint64_t connectionRef = 0;
    std::vector<std::pair<std::string, std::string>> attributes;
    vp_authorization_request_callback callback = nullptr;
    void* userData[3] = {};
};

struct CoapResponse {
    int code = 0;  // class * 100 + detail; 0 when none arrived
    int contentFormat = -1;
    Bytes payload;
};

class Harness;

// One client connection: its id, and CoAP and datagrams in the clear.
class Client {
public:
    Client(Harness& h, uint8_t idByte);
    CoapResponse request(uint8_t method, const std::vector<std::string>& path, const Bytes& payload = {},
                         int contentFormat = VM_UDP_TUNNEL_CONTENT_FORMAT_CBOR);
    void datagram(uint64_t port, const Bytes& tunnelDatagram);
    // Sent together, for the device to handle in one go.
    void datagrams(uint64_t port, const std::vector<Bytes>& tunnelDatagrams);
    // Tunnel datagrams the device sent on the port, in order.
    std::vector<Bytes> datagramsOn(uint64_t port) const;
    void close();

    uint64_t ref = 0;
    FakeConnection* link = nullptr;

private:
    void send(const Bytes& record);
    Harness& h_;
    uint8_t id_[14];
    uint16_t messageId_ = 0x100;
};

class Harness {
public:
    explicit Harness(uint32_t startTime = 1000);
    ~Harness();

    // Runs the device until nothing is ready; advances no time.
    void settle();
    void advance(uint32_t ms);
    uint32_t now() const { return tp.clock.now.load(); }
    // The service socket of the flow on the datagram port.
    FakeSocket* flowSocket(size_t index) { return index < flowSockets.size() ? flowSockets[index] : nullptr; }
    void fromService(FakeSocket* socket, const vp_udp_endpoint& source, const Bytes& payload);
    // Queues the datagrams at the service socket and lets the device read them in one go.
    void fromServiceAll(FakeSocket* socket, const vp_udp_endpoint& source, const std::vector<Bytes>& payloads);
    void makeRoom(FakeSocket* socket, size_t room);
    // The end of a turn of the platform: the held try-sends go out as their
    // sockets have room, the rest back to their senders.
    void endTurn();
    // Completes the oldest `count` sends held by holdCompletions.
    void completeSends(FakeSocket* socket, size_t count);
    // The platform from now on has no try-sends: flows send with completions.
    void withoutTrySends();
    vm_udp_tunnel_service* addService(const char* id, const char* type, uint16_t port);
    static vp_udp_endpoint endpoint(const char* ipv4, uint16_t port);
    size_t openFlows() const;

    velto_test::TestPlatform tp;
    vc_device core{};
    vm_udp_tunnels module{};
    std::vector<std::unique_ptr<FakeConnection>> connections;
    std::vector<std::unique_ptr<FakeSocket>> sockets;
    std::vector<FakeSocket*> flowSockets;  // sockets bound after the core's own
    // The try-sends held for the end of the turn, in order, at most as many
    // as the platform's batch.
    std::vector<std::pair<FakeSocket*, std::pair<vp_udp_endpoint, Bytes>>> held;
    static constexpr size_t heldLimit = 32;
    std::deque<Question> questions;
    std::vector<std::string> asked;
    std::function<bool(const Question&)> allow = [](const Question&) { return true; };
    uint16_t nextPort = 40000;
    bool holdDatagramSends = false;  // leave datagram send completions for the test
    size_t coreSockets = 0;
};

}  // namespace udp_tunnel_test
