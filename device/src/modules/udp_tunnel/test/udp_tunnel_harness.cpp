/*
 * Runs the real device core and UDP tunnel module against fakes for the secure transport, the UDP
 * sockets and authorization, plugged in as function tables on the test platform. The fakes mostly
 * record what the device does and park its completions; the Harness methods then release them.
 * Harness::settle is the engine: it repeats rounds of ready events, held datagrams, authorization
 * answers and transport completions until a round changes nothing. Client plays the remote side by
 * handing packets straight to the core's dispatcher and reading the records its link collected.
 * Fake connections and sockets belong to the harness and outlive their destroy calls, so tests can
 * still inspect them.
 */
#include "udp_tunnel_harness.h"

#include <core/vc_client_connection_dispatch.h>
#include <core/vc_varint.h>
#include <util/vu_ip.h>

#include <gtest/gtest.h>

#include <cstring>

namespace udp_tunnel_test {

namespace {

// Lets the transport and authorization fakes, which get no harness passed in, find theirs. One
// harness can therefore exist at a time; the sockets use the platform's data pointer instead.
Harness* current = nullptr;

// Transport in the clear.

vc_error fake_create_context(vp_platform*, vp_dtls_srv_context** context)
{
    // Supplies a non-null address to serve as the context; the fakes never look inside it.
    static int token;
    *context = reinterpret_cast<vp_dtls_srv_context*>(&token);
    return VC_EC_OK;
}

void fake_free_context(vp_dtls_srv_context*) {}

vc_error fake_create_connection(vp_dtls_srv_context*, vp_dtls_srv_connection** connection, vp_dtls_sender,
                                vp_dtls_data_handler data, vp_dtls_event_handler event, void* userData)
{
    // The handle given to the core is the address of this object. It is held by unique_ptr, so the
    // address stays the same while the connections vector grows.
    auto link = std::make_unique<FakeConnection>();
    link->data = data;
    link->event = event;
    link->userData = userData;
    *connection = reinterpret_cast<vp_dtls_srv_connection*>(link.get());
    current->connections.push_back(std::move(link));
    return VC_EC_OK;
}

FakeConnection* link_of(vp_dtls_srv_connection* connection)
{
    return reinterpret_cast<FakeConnection*>(connection);
}

void fake_destroy_connection(vp_dtls_srv_connection* connection)
{
    // Just a mark: the harness keeps the object, as settle and the tests still go through it.
    link_of(connection)->destroyed = true;
}

vc_error fake_async_send(vp_dtls_srv_connection* connection, vp_dtls_send_context* send)
{
    FakeConnection* link = link_of(connection);
    // Armed here and resolved later by Harness::settle, so the send context has to stay alive
    // until then. The bytes are copied at once, which lets a test see a record whose send has not
    // completed.
    vp_completion_event_arm(&send->ev);
    link->sent.emplace_back(send->buffer, send->buffer + send->bufferSize);
    link->pending.push_back(send);
    return VC_EC_OK;
}

vc_error fake_handle_packet(vp_dtls_srv_context*, vp_dtls_srv_connection* connection, uint8_t channelId,
                            uint8_t* buffer, uint16_t size)
{
    FakeConnection* link = link_of(connection);
    // Counts the opening record too, so the first data record is passed on with at least 2.
    // fake_packet_count raises the same counter, which leaves gaps but keeps the numbers rising.
    link->received++;
    if (!link->opened) {
        // The first record stands for the handshake.
        link->opened = true;
        link->event(VP_DTLS_SRV_EVENT_OPENED, link->userData);
        return VC_EC_OK;
    }
    link->data(channelId, link->received, buffer, size, link->userData);
    return VC_EC_OK;
}

vc_error fake_async_close(vp_dtls_srv_context*, vp_dtls_srv_connection* connection, vp_completion_event*)
{
    FakeConnection* link = link_of(connection);
    link->closeRequests++;
    // Delivered before this call returns, so the caller must be ready for its own event handler to
    // run inside the close.
    link->event(VP_DTLS_SRV_EVENT_CLOSED, link->userData);
    return VC_EC_OK;
}

// Each connection a key of its own, as each client of its own would have.
vc_error fake_fingerprint(vp_dtls_srv_context*, vp_dtls_srv_connection* connection, uint8_t* fingerprint)
{
    memset(fingerprint, 7, 32);
    // The address of the link overwrites the first bytes of the filler. Links stay allocated as
    // long as the harness, so no two of its connections share a fingerprint.
    memcpy(fingerprint, &connection, sizeof(connection));
    return VC_EC_OK;
}

vc_error fake_packet_count(vp_dtls_srv_connection* connection, uint32_t* received, uint32_t* sent)
{
    // Always something new, so keep-alive never gives up while time jumps.
    FakeConnection* link = link_of(connection);
    *received = ++link->received;
    *sent = (uint32_t)link->sent.size();
    return VC_EC_OK;
}

const vp_dtls_srv_functions transportFunctions = {
    &fake_create_context, nullptr,           &fake_free_context, &fake_create_connection,
    &fake_destroy_connection, &fake_async_send, &fake_handle_packet, &fake_async_close,
    &fake_fingerprint,     &fake_packet_count,
};

// UDP sockets.

FakeSocket* socket_of(vp_udp_socket* s)
{
    return reinterpret_cast<FakeSocket*>(s);
}

vc_error fake_udp_create(vp_udp* udp, vp_udp_socket** s)
{
    auto socket = std::make_unique<FakeSocket>();
    // Set through udp.data, which the constructor fills in before the core is initialized.
    socket->harness = static_cast<Harness*>(udp->data);
    *s = reinterpret_cast<vp_udp_socket*>(socket.get());
    socket->harness->sockets.push_back(std::move(socket));
    return VC_EC_OK;
}

bool holds(const FakeSocket* socket)
{
    for (const auto& entry : socket->harness->held) {
        if (entry.first == socket) {
            return true;
        }
    }
    return false;
}

void fake_udp_abort(vp_udp_socket* s)
{
    FakeSocket* socket = socket_of(s);
    if (socket->aborted) {
        return;
    }
    // Set before anything is resolved, so a nested abort returns at once and new sends are turned
    // away.
    socket->aborted = true;
    // What it held goes out first; nothing comes back once it is aborted.
    socket->giveBack = nullptr;
    // Ends the turn for every socket, not just this one, which keeps the held datagrams in their
    // order. Those this socket has no room for are counted in givenBack and dropped, since its
    // handler is gone.
    if (holds(socket)) {
        socket->harness->endTurn();
    }
    for (vp_completion_event** slot : {&socket->recvWait, &socket->sendWait}) {
        if (*slot != nullptr) {
            // The slot is emptied before its event is resolved, so the same wait cannot be
            // resolved twice.
            vp_completion_event* wait = *slot;
            *slot = nullptr;
            vp_completion_event_resolve(wait, VC_EC_ABORTED);
        }
    }
    for (vp_completion_event* send : socket->pendingSends) {
        vp_completion_event_resolve(send, VC_EC_ABORTED);
    }
    socket->pendingSends.clear();
}

void fake_udp_destroy(vp_udp_socket* s)
{
    // Resolves whatever is still waiting first; a completion left open would show up in the
    // operation count that the harness destructor checks.
    fake_udp_abort(s);
    socket_of(s)->destroyed = true;
}

void fake_udp_bind(vp_udp_socket* s, uint16_t port, vp_completion_event* completion)
{
    FakeSocket* socket = socket_of(s);
    Harness* h = socket->harness;
    // Port 0 asks for any port: the first such socket gets 40000, the next 40001.
    socket->port = port != 0 ? port : h->nextPort++;
    // Decided by how many sockets exist at this moment, not by which one is bound: with
    // coreSockets at 2, a bind while three exist is listed. The list is in order of binding, which
    // is the index flowSocket takes.
    if (h->sockets.size() > h->coreSockets) {
        h->flowSockets.push_back(socket);
    }
    vp_completion_event_resolve(completion, VC_EC_OK);
}

void fake_udp_send(vp_udp_socket* s, const vp_udp_endpoint* endpoint, const uint8_t* buffer, uint16_t size,
                   vp_completion_event* completion)
{
    FakeSocket* socket = socket_of(s);
    if (socket->aborted) {
        vp_completion_event_resolve(completion, VC_EC_ABORTED);
        return;
    }
    // Recorded before completion and without regard to sendRoom, which limits try-sends alone.
    socket->sent.emplace_back(*endpoint, Bytes(buffer, buffer + size));
    if (socket->holdCompletions) {
        socket->pendingSends.push_back(completion);
        return;
    }
    vp_completion_event_resolve(completion, VC_EC_OK);
}

// Takes the datagram when the socket has room.
bool take(FakeSocket* socket, const vp_udp_endpoint& endpoint, Bytes bytes)
{
    if (socket->sendRoom == 0) {
        return false;
    }
    // SIZE_MAX means no limit and is never counted down. A room of 2 goes to 1 and 0, and the
    // third datagram is turned away above.
    if (socket->sendRoom != SIZE_MAX) {
        socket->sendRoom--;
    }
    socket->sent.emplace_back(endpoint, std::move(bytes));
    return true;
}

vc_error fake_udp_try_send(vp_udp_socket* s, const vp_udp_endpoint* endpoint, const uint8_t* buffer, uint16_t size)
{
    FakeSocket* socket = socket_of(s);
    if (socket->aborted) {
        return VC_EC_ABORTED;
    }
    // Sticky: even after the test has made room, the answer stays "again" until a send wait clears
    // the mark.
    if (socket->refused) {
        return VC_EC_AGAIN;
    }
    Bytes bytes(buffer, buffer + size);
    if (socket->holdTrySends && socket->giveBack != nullptr) {
        Harness* h = socket->harness;
        // The held list is shared by all sockets, so with 32 entries in it the next try-send from
        // any holding socket ends the turn first. If that gave back datagrams of this socket, the
        // new one is refused, or it would overtake them.
        if (h->held.size() >= Harness::heldLimit) {
            // What comes back meanwhile goes first, even when its sender's
            // send wait has cleared the refusal already.
            size_t before = socket->givenBack;
            h->endTurn();
            if (socket->refused || socket->givenBack != before) {
                return VC_EC_AGAIN;
            }
        }
        // The bytes are copied, so the caller may reuse its buffer. The result is still open:
        // endTurn either sends the datagram or hands it to the give-back handler.
        h->held.push_back({socket, {*endpoint, std::move(bytes)}});
        return VC_EC_OPERATION_STARTED;
    }
    if (!take(socket, *endpoint, std::move(bytes))) {
        socket->refused = true;
        return VC_EC_AGAIN;
    }
    return VC_EC_OK;
}

void fake_udp_send_wait(vp_udp_socket* s, vp_completion_event* completion)
{
    FakeSocket* socket = socket_of(s);
    if (socket->aborted) {
        vp_completion_event_resolve(completion, VC_EC_ABORTED);
        return;
    }
    // Checked before the slot below, so without a new refusal a second wait completes at once even
    // while an earlier one is pending.
    if (!socket->refused) {
        vp_completion_event_resolve(completion, VC_EC_OK);
        return;
    }
    if (socket->sendWait != nullptr) {
        vp_completion_event_resolve(completion, VC_EC_OPERATION_IN_PROGRESS);
        return;
    }
    // Cleared as the wait begins, so try-sends made meanwhile test the room again. The wait itself
    // ends in makeRoom or in an abort.
    socket->refused = false;
    socket->sendWait = completion;
}

void fake_udp_set_give_back(vp_udp_socket* s, vp_udp_give_back_handler handler, void* owner)
{
    FakeSocket* socket = socket_of(s);
    // Keeps the handler that abort removed from being put back.
    if (socket->aborted) {
        return;
    }
    socket->giveBack = handler;
    socket->giveBackOwner = owner;
}

void fake_udp_wait(vp_udp_socket* s, vp_completion_event* completion)
{
    FakeSocket* socket = socket_of(s);
    // Reports readiness and takes nothing out; the datagrams stay queued for fake_udp_recv.
    if (!socket->inbox.empty()) {
        vp_completion_event_resolve(completion, VC_EC_OK);
        return;
    }
    // There is one slot, so a socket can have one receive wait at a time.
    socket->recvWait = completion;
}

// As the libevent module does: a datagram larger than the buffer is dropped.
vc_error fake_udp_recv(vp_udp_socket* s, vp_udp_endpoint* endpoint, uint8_t* buffer, size_t size, size_t* length)
{
    FakeSocket* socket = socket_of(s);
    while (!socket->inbox.empty()) {
        auto item = socket->inbox.front();
        socket->inbox.pop_front();
        // With a buffer of 1500 bytes, a datagram of 1501 is skipped and the next one tried. If
        // all that is queued is too large, the call ends in "again" with the inbox empty.
        if (item.second.size() > size) {
            continue;
        }
        *endpoint = item.first;
        memcpy(buffer, item.second.data(), item.second.size());
        *length = item.second.size();
        return VC_EC_OK;
    }
    return VC_EC_AGAIN;
}

uint16_t fake_udp_port(vp_udp_socket* s)
{
    return socket_of(s)->port;
}

// Filled by position, so the order has to match the struct; the last three entries are the
// try-send group that the table below leaves null.
const vp_udp_functions udpFunctions = {&fake_udp_create,   &fake_udp_destroy,   &fake_udp_abort,
                                       &fake_udp_bind,     &fake_udp_send,      &fake_udp_wait,
                                       &fake_udp_recv,     &fake_udp_port,      &fake_udp_try_send,
                                       &fake_udp_send_wait, &fake_udp_set_give_back};

// A platform that only sends with completions.
const vp_udp_functions udpWithoutTrySendFunctions = {&fake_udp_create, &fake_udp_destroy, &fake_udp_abort,
                                                     &fake_udp_bind,   &fake_udp_send,    &fake_udp_wait,
                                                     &fake_udp_recv,   &fake_udp_port,    nullptr,
                                                     nullptr,          nullptr};

// Authorization.

vp_authorization_request* fake_question(vp_authorization*, uint64_t connectionRef, const char* action)
{
    // The request handle points into the deque. Adding at the back and removing at the front
    // leaves the other elements where they are, so a handle is good until settle pops its
    // question.
    current->questions.push_back(Question{action, connectionRef, {}, nullptr, {}});
    current->asked.push_back(action);
    return reinterpret_cast<vp_authorization_request*>(&current->questions.back());
}

vc_error fake_attribute(vp_authorization_request* request, const char* name, const char* value)
{
    reinterpret_cast<Question*>(request)->attributes.emplace_back(name, value);
    return VC_EC_OK;
}

void fake_discard(vp_authorization_request* request)
{
    // The entry stays queued; with no callback set, settle removes it without an answer.
    reinterpret_cast<Question*>(request)->action.clear();
}

void fake_check(vp_authorization_request* request, vp_authorization_request_callback callback, void* u1, void* u2,
                void* u3)
{
    Question* q = reinterpret_cast<Question*>(request);
    // Stores the callback without calling it, so the device never gets its answer inside the
    // check; settle gives it later.
    q->callback = callback;
    q->userData[0] = u1;
    q->userData[1] = u2;
    q->userData[2] = u3;
}

const vp_authorization_functions authorizationFunctions = {&fake_question, &fake_attribute, &fake_discard,
                                                           &fake_check};

}  // namespace

Harness::Harness(uint32_t startTime)
{
    current = this;
    tp.clock.now = startTime;
    // The tables go in before vc_device_init, because the core calls the platform through them.
    tp.pl.dtlsSrv.vptr = &transportFunctions;
    tp.pl.udp.vptr = &udpFunctions;
    tp.pl.udp.data = this;
    tp.pl.authorization.vptr = &authorizationFunctions;
    EXPECT_EQ(vc_device_init(&core, &tp.pl), VC_EC_OK);
    // Taken between the two inits, so it counts the sockets made by the core's init and none of
    // the module's.
    coreSockets = sockets.size();
    EXPECT_EQ(vm_udp_tunnels_init(&module, &core), VC_EC_OK);
}

Harness::~Harness()
{
    // Torn down in reverse order of setup, since the module works on the core. Each settle lets
    // the completions of the step before it run while both structures still exist, and `current`
    // is cleared last because those completions can reach the fakes.
    vm_udp_tunnels_deinit(&module);
    settle();
    vc_device_deinit(&core);
    settle();
    EXPECT_EQ(tp.pl.lifetime.operations, 0u) << "every completion ran";
    current = nullptr;
}

void Harness::settle()
{
    // The bound turns an endless exchange, such as a completion that keeps starting new work, into
    // a test failure instead of a hang.
    for (int round = 0; round < 10000; round++) {
        bool moved = tp.runReady() > 0;
        // Held datagrams wait until no event is ready, so those sent by several events in a row
        // share one turn.
        if (!moved && !held.empty()) {
            // The turn ends with no event ready.
            endTurn();
            moved = true;
        }
        while (!questions.empty()) {
            // Copied and popped before the callback, which may ask new questions; this same loop
            // then picks those up.
            Question q = questions.front();
            questions.pop_front();
            if (q.callback != nullptr) {
                q.callback(allow(q), q.userData[0], q.userData[1], q.userData[2]);
                moved = true;
            }
        }
        for (auto& link : connections) {
            std::vector<vp_dtls_send_context*> keep;
            std::vector<vp_dtls_send_context*> pending;
            // Swapped out so that a send started by a completion joins the link's own list and not
            // the one being walked.
            pending.swap(link->pending);
            for (auto* send : pending) {
                // Tells datagram records from CoAP by the first byte that Client::datagrams writes
                // as well.
                bool datagram = send->bufferSize > 0 && send->buffer[0] == 0x06;
                // Kept sends don't count as movement, so settle can finish while they are pending.
                if (datagram && holdDatagramSends) {
                    keep.push_back(send);
                    continue;
                }
                vp_completion_event_resolve(&send->ev, VC_EC_OK);
                moved = true;
            }
            link->pending.insert(link->pending.end(), keep.begin(), keep.end());
        }
        if (!moved) {
            return;
        }
    }
    ADD_FAILURE() << "the device never settled";
}

void Harness::advance(uint32_t ms)
{
    // In steps, so that timers run at about their time.
    while (ms > 0) {
        // 1200 ms become steps of 500, 500 and 200, each followed by a settle. With 0 nothing runs
        // at all.
        uint32_t step = ms < 500 ? ms : 500;
        tp.advance(step);
        ms -= step;
        settle();
    }
}

void Harness::fromService(FakeSocket* socket, const vp_udp_endpoint& source, const Bytes& payload)
{
    fromServiceAll(socket, source, {payload});
}

void Harness::fromServiceAll(FakeSocket* socket, const vp_udp_endpoint& source, const std::vector<Bytes>& payloads)
{
    for (const Bytes& payload : payloads) {
        socket->inbox.emplace_back(source, payload);
    }
    // Resolved after the whole batch is queued, so a single wake-up finds all of it. If the device
    // is not waiting, the datagrams stay in the inbox and its next wait completes at once.
    if (socket->recvWait != nullptr) {
        vp_completion_event* wait = socket->recvWait;
        socket->recvWait = nullptr;
        vp_completion_event_resolve(wait, VC_EC_OK);
    }
    settle();
}

void Harness::endTurn()
{
    std::vector<std::pair<FakeSocket*, std::pair<vp_udp_endpoint, Bytes>>> turn;
    // Swapped out first, so datagrams held by the handlers called below belong to the next turn.
    turn.swap(held);
    std::vector<std::pair<FakeSocket*, Bytes>> refused;
    for (auto& [socket, datagram] : turn) {
        // Once a socket has no room, none of its later datagrams overtakes.
        if (socket->refused || !take(socket, datagram.first, datagram.second)) {
            socket->refused = true;
            refused.emplace_back(socket, std::move(datagram.second));
        }
    }
    // Newest first lets a sender put each one at the front of its queue and end up with the old
    // order. With A, B, C held and room for one, A goes out, then C and B come back, which leaves
    // B, C.
    for (auto it = refused.rbegin(); it != refused.rend(); ++it) {
        it->first->givenBack++;
        if (it->first->giveBack != nullptr) {
            // The bytes belong to the local list and last just for this turn, so the handler has
            // to copy what it wants to keep.
            it->first->giveBack(it->first->giveBackOwner, it->second.data(), (uint16_t)it->second.size());
        }
    }
}

void Harness::completeSends(FakeSocket* socket, size_t count)
{
    // Stops early when fewer are pending. The settle after each one lets the device react, perhaps
    // with a new send, before the next completes.
    for (size_t i = 0; i < count && !socket->pendingSends.empty(); i++) {
        vp_completion_event* send = socket->pendingSends.front();
        socket->pendingSends.pop_front();
        vp_completion_event_resolve(send, VC_EC_OK);
        settle();
    }
}

void Harness::withoutTrySends()
{
    // The shared entries are the same functions, so sockets made earlier go on working.
    tp.pl.udp.vptr = &udpWithoutTrySendFunctions;
}

void Harness::makeRoom(FakeSocket* socket, size_t room)
{
    // Sets the room, it doesn't add to it, and 0 closes the socket to try-sends. The refused mark
    // is left alone: a sender that was turned away gets going again through its send wait.
    socket->sendRoom = room;
    if (socket->sendWait != nullptr && room > 0) {
        vp_completion_event* wait = socket->sendWait;
        socket->sendWait = nullptr;
        vp_completion_event_resolve(wait, VC_EC_OK);
    }
    settle();
}

vp_udp_endpoint Harness::endpoint(const char* ipv4, uint16_t port)
{
    vp_udp_endpoint ep{};
    vu_ipv4_parse(ipv4, &ep.ip);
    ep.port = port;
    return ep;
}

vm_udp_tunnel_service* Harness::addService(const char* id, const char* type, uint16_t port)
{
    vp_udp_endpoint ep = endpoint("127.0.0.1", port);
    EXPECT_EQ(vm_udp_tunnel_add_service(&module, id, type, &ep.ip, port), VC_EC_OK);
    // Looked up again by id, so the test gets the module's own record.
    return vm_udp_tunnel_find_service(&module, id);
}

size_t Harness::openFlows() const
{
    return vu_llist_size(&module.flows);
}

Client::Client(Harness& h, uint8_t idByte) : h_(h)
{
    // The id is one byte repeated, so clients of the same harness need different bytes.
    memset(id_, idByte, sizeof(id_));
    size_t before = h.connections.size();
    send({0x16, 0xFE, 0xFD});  // stands for the ClientHello
    h.settle();
    // If the core accepts no connection, link stays null and ref 0. The other methods use link
    // unchecked, so a test that expects a refusal must look at it first.
    if (h.connections.size() > before) {
        link = h.connections.back().get();
        // Read from the core's shared table and not from the link, hence right after this
        // connection was made.
        ref = h.core.connections.connectionRef;
    }
}

void Client::send(const Bytes& record)
{
    Bytes packet{0xF0};
    packet.insert(packet.end(), id_, id_ + sizeof(id_));
    packet.push_back(1);
    packet.insert(packet.end(), record.begin(), record.end());
    // Every client sends from this same endpoint, so the id in the packet is what tells them
    // apart.
    vp_udp_endpoint from = Harness::endpoint("127.0.0.1", 50000);
    vc_client_connection_dispatch_handle_packet(&h_.core.clientConnectionDispatch, &h_.core.localUdp, &from,
                                                packet.data(), (uint16_t)packet.size());
}

CoapResponse Client::request(uint8_t method, const std::vector<std::string>& path, const Bytes& payload,
                             int contentFormat)
{
    uint8_t buffer[1500];
    velto_coap_header header{};
    header.type = VELTO_COAP_TYPE_NON_CONFIRMABLE;
    header.code = method;
    header.messageId = ++messageId_;
    header.tokenLength = 2;
    // The token repeats the message id, which rises with each request, so a late answer to an
    // earlier request is not taken for this one.
    header.token[0] = (uint8_t)(messageId_ >> 8);
    header.token[1] = (uint8_t)messageId_;
    uint8_t* p = velto_coap_encode_header(&header, buffer, buffer + sizeof(buffer));
    uint16_t last = 0;
    for (const auto& segment : path) {
        // CoAP codes an option number as the distance from the previous one. Uri-Path is 11, so
        // the first segment is written with 11 and later ones with 0; Content-Format, 12, then
        // follows with 1, or with 12 when the path is empty.
        p = velto_coap_encode_option((uint16_t)(VELTO_COAP_OPTION_URI_PATH - last), segment.data(), segment.size(), p,
                                     buffer + sizeof(buffer));
        last = VELTO_COAP_OPTION_URI_PATH;
    }
    if (contentFormat >= 0) {
        p = velto_coap_encode_uint_option((uint16_t)(VELTO_COAP_OPTION_CONTENT_FORMAT - last),
                                          (uint32_t)contentFormat, p, buffer + sizeof(buffer));
    }
    p = velto_coap_encode_payload(payload.data(), payload.size(), p, buffer + sizeof(buffer));
    if (p == nullptr) {
        ADD_FAILURE() << "request does not fit";
        return {};
    }
    // Marks where the link's records end now, so older answers are not searched.
    size_t before = link->sent.size();
    send(Bytes(buffer, p));
    h_.settle();
    for (size_t i = before; i < link->sent.size(); i++) {
        const Bytes& record = link->sent[i];
        velto_coap_message m;
        // CoAP version 1 sets the 0x40 bit in the first byte; a datagram record starts with 0x06
        // and fails the test.
        if (record.empty() || (record[0] & 0x40) == 0 || !velto_coap_decode_message(record.data(), record.size(), &m)) {
            continue;
        }
        // Passes over notifications and answers with other tokens, and empty messages, whose code
        // is 0.
        if (m.tokenLength != 2 || memcmp(m.token, header.token, 2) != 0 || m.code == 0) {
            continue;
        }
        CoapResponse r;
        // The upper three bits are the class, the lower five the detail: 0x45 gives 2 and 5, so
        // 205, and 0x84 gives 404.
        r.code = (m.code >> 5) * 100 + (m.code & 0x1F);
        r.contentFormat = m.hasContentFormat ? m.contentFormat : -1;
        if (m.payload != nullptr) {
            r.payload.assign(m.payload, m.payload + m.payloadLength);
        }
        return r;
    }
    // Code 0 tells the test that no answer came before the device settled.
    return {};
}

void Client::datagram(uint64_t port, const Bytes& tunnelDatagram)
{
    datagrams(port, {tunnelDatagram});
}

void Client::datagrams(uint64_t port, const std::vector<Bytes>& tunnelDatagrams)
{
    for (const Bytes& tunnelDatagram : tunnelDatagrams) {
        Bytes record{0x06, 0x00, 0x01};
        uint8_t varint[8];
        uint8_t* end = vc_varint_encode(varint, port);
        record.insert(record.end(), varint, end);
        record.insert(record.end(), tunnelDatagram.begin(), tunnelDatagram.end());
        // No settle in between, so the completions and held sends caused by the whole batch are
        // worked off together.
        send(record);
    }
    h_.settle();
}

std::vector<Bytes> Client::datagramsOn(uint64_t port) const
{
    std::vector<Bytes> out;
    for (const Bytes& record : link->sent) {
        // Three fixed bytes and at least one of varint; a record of exactly four can still carry
        // an empty datagram.
        if (record.size() < 4 || record[0] != 0x06 || record[1] != 0x00 || record[2] != 0x01) {
            continue;
        }
        uint64_t p = 0;
        uint8_t n = 0;
        if (vc_varint_decode(record.data() + 3, record.size() - 3, &p, &n) && p == port) {
            // The tunnel datagram starts after the fixed bytes and the varint, at index 4 when the
            // varint takes one byte. The search covers everything sent since the connection began,
            // so results add up over calls.
            out.emplace_back(record.begin() + 3 + n, record.end());
        }
    }
    return out;
}

void Client::close()
{
    // Acts as a close from the client's side: closeRequests is not raised, so a test can tell it
    // from a close that the device asked for.
    link->event(VP_DTLS_SRV_EVENT_CLOSED, link->userData);
    h_.settle();
}

}  // namespace udp_tunnel_test
