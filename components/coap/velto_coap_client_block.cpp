#include "velto_coap_client_internal.h"

namespace {

// Block numbers must fit the 20 bits of a three-byte block option.
constexpr uint64_t kMaxBlockNumber = 0xFFFFF;

uint64_t block2Offset(const velto_coap_message& d)
{
    if (!d.hasBlock2) {
        return 0;
    }
    const velto_coap_block block2 = velto_coap_block_decode(d.block2);
    return velto_coap_block_offset(block2.num, block2.szx);
}

} // namespace

bool velto_coap_client_block2_is_first(const struct velto_coap_message& d)
{
    return block2Offset(d) == 0;
}

bool velto_coap_client_block2_has_more(const struct velto_coap_message& d)
{
    return d.hasBlock2 && velto_coap_block_decode(d.block2).more;
}

int velto_coap_client_block2_check_asked(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                         const struct velto_coap_message& d, void* connection)
{
    const velto_coap_client_response* p = r->response;
    // After a block with more to follow the request asks for the block at
    // the assembled length; a new notification starts over instead.
    const bool askedForBlock = r->block2Next && p != nullptr && !(velto_coap_client_is_observing(r) && d.hasObserve);
    if (!askedForBlock || !d.hasBlock2) {
        return VELTO_COAP_CLIENT_UNDECIDED;
    }
    const uint64_t offset = block2Offset(d);
    if (offset == p->payloadLength) {
        return VELTO_COAP_CLIENT_UNDECIDED;
    }
    velto_coap_client_ack_if_confirmable(client, d, connection);
    const bool answersRequest = d.type == VELTO_COAP_TYPE_ACKNOWLEDGMENT && d.messageId == r->messageId;
    if (!answersRequest && offset < p->payloadLength && offset + d.payloadLength <= p->payloadLength) {
        // A block already held, sent again separately or in the late
        // acknowledgment of an earlier message.
        return VELTO_COAP_CLIENT_TAKEN;
    }
    // Any other block is not the one asked for: no transfer can come of it.
    velto_coap_client_end_bad_response(r);
    return VELTO_COAP_CLIENT_REJECTED;
}

int velto_coap_client_block2_check_held(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                        const struct velto_coap_message& d, void* connection)
{
    const velto_coap_client_response* p = r->response;
    const uint64_t offset = block2Offset(d);
    if (!d.hasBlock2 || offset >= p->payloadLength) {
        return VELTO_COAP_CLIENT_UNDECIDED;
    }
    if (offset + d.payloadLength <= p->payloadLength) {
        // A block we already hold, sent again.
        velto_coap_client_ack_if_confirmable(client, d, connection);
        return VELTO_COAP_CLIENT_TAKEN;
    }
    velto_coap_client_free_response(r);
    return VELTO_COAP_CLIENT_REJECTED;
}

int velto_coap_client_block2_append(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                    const struct velto_coap_message& d, uint32_t now)
{
    velto_coap_client_response* p = r->response;
    const velto_coap_block block2 = velto_coap_block_decode(d.block2);
    const uint64_t offset = block2Offset(d);
    if (offset != p->payloadLength || (block2.more && d.payloadLength != velto_coap_block_size(block2.szx)) ||
        !velto_coap_client_append_payload(client, p, d.payload, d.payloadLength)) {
        velto_coap_client_free_response(r);
        return VELTO_COAP_CLIENT_REJECTED;
    }
    // Only a response that announced more blocks makes the next request ask for one.
    r->block2Next = block2.more;
    r->block2Value = velto_coap_block_encode(block2.num + 1, false, block2.szx);
    // However each block goes, the whole transfer ends within the response
    // timeout of its first block.
    if (block2.more && offset == 0 && !r->transferTimed && !velto_coap_client_is_observing(r) &&
        r->responseTimeout != 0) {
        r->transferTimed = true;
        r->transferDeadline = now + r->responseTimeout;
    }
    return VELTO_COAP_CLIENT_UNDECIDED;
}

int velto_coap_client_block1_answer(struct velto_coap_client* client, struct velto_coap_client_request* r,
                                    const struct velto_coap_message& d, void* connection)
{
    if (!d.hasBlock1) {
        return VELTO_COAP_CLIENT_UNDECIDED;
    }
    const velto_coap_block block1 = velto_coap_block_decode(d.block1);
    const uint32_t szx = block1.szx;
    const uint32_t num = block1.num;
    const bool canShrink =
        szx < r->block1Szx && (static_cast<uint64_t>(r->payloadLength) >> (szx + 4)) <= kMaxBlockNumber;
    // A confirmable answer is acknowledged on every path, or the peer would
    // keep retransmitting it.
    if (d.code == VELTO_COAP_CODE_REQUEST_ENTITY_TOO_LARGE) {
        if (!r->block1Renegotiated && canShrink) {
            velto_coap_client_ack_if_confirmable(client, d, connection);
            r->block1Szx = static_cast<uint8_t>(szx);
            r->block1Renegotiated = true;
            r->block1Offset = 0;
            velto_coap_client_make_ready(r);
            return VELTO_COAP_CLIENT_TAKEN;
        }
    } else if ((d.code >> 5) == 2) {
        const uint64_t blockSize = velto_coap_block_size(r->block1Szx);
        const uint64_t current = r->block1Offset / blockSize;
        if (num < current) {
            velto_coap_client_ack_if_confirmable(client, d, connection);
            return VELTO_COAP_CLIENT_TAKEN;  // a late answer for a block already acknowledged
        }
        if (num > current) {
            velto_coap_client_free_response(r);
            return VELTO_COAP_CLIENT_REJECTED;
        }
        const uint64_t remaining = r->payloadLength > r->block1Offset ? r->payloadLength - r->block1Offset : 0;
        r->block1Offset += remaining < blockSize ? remaining : blockSize;
        if (canShrink) {
            r->block1Szx = static_cast<uint8_t>(szx);
        }
        if (r->block1Offset < r->payloadLength) {
            velto_coap_client_ack_if_confirmable(client, d, connection);
            velto_coap_client_make_ready(r);
            return VELTO_COAP_CLIENT_TAKEN;
        }
    }
    return VELTO_COAP_CLIENT_UNDECIDED;
}
