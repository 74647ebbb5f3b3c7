// CoAP bodies as the device's CBOR reader walks them: the whole item tree
// read head by head (strings measured and copied, containers entered), then
// read again by skipping, with the two walks required to agree on where the
// item ends.

#include <util/vu_cbor.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Reads the value whose head was just read, depth first; false on a fault.
bool walk(vu_cbor_reader* reader, const vu_cbor_item& head, int depth)
{
    if (depth > VU_CBOR_MAX_DEPTH + 1) {
        abort();  // the reader let nesting pass its limit
    }
    if (vu_cbor_is_text(&head) || vu_cbor_is_bytes(&head)) {
        size_t size = 0;
        if (!vu_cbor_string_size(reader, &head, &size)) {
            return false;
        }
        if (size > reader->size) {
            abort();
        }
        std::vector<uint8_t> copy(size);
        size_t length = 0;
        if (!vu_cbor_string_copy(reader, &head, copy.data(), copy.size(), &length)) {
            return false;
        }
        if (length != size) {
            abort();
        }
        return true;
    }
    if (head.type == VU_CBOR_ARRAY || head.type == VU_CBOR_ARRAY_INDEF || head.type == VU_CBOR_MAP ||
        head.type == VU_CBOR_MAP_INDEF) {
        if (depth >= VU_CBOR_MAX_DEPTH) {
            return false;
        }
        vu_cbor_container container;
        if (!vu_cbor_enter(&head, &container)) {
            return false;
        }
        bool ok = true;
        while (vu_cbor_container_next(reader, &container, &ok)) {
            vu_cbor_item item;
            if (!vu_cbor_read_item(reader, &item) || !walk(reader, item, depth + 1)) {
                return false;
            }
        }
        return ok;
    }
    if (head.type == VU_CBOR_TAG) {
        vu_cbor_item item;
        return depth < VU_CBOR_MAX_DEPTH && vu_cbor_read_item(reader, &item) && walk(reader, item, depth + 1);
    }
    return head.type != VU_CBOR_BREAK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vu_cbor_reader walked;
    vu_cbor_reader_init(&walked, data, size, VU_CBOR_MAX_DEPTH);
    vu_cbor_item head;
    bool walkOk = vu_cbor_read_item(&walked, &head) && walk(&walked, head, 0);

    vu_cbor_reader skipped;
    vu_cbor_reader_init(&skipped, data, size, VU_CBOR_MAX_DEPTH);
    bool skipOk = vu_cbor_read_item(&skipped, &head) && vu_cbor_skip_rest(&skipped, &head);
    if (walked.position > size || skipped.position > size) {
        abort();
    }
    if (walkOk && skipOk && walked.position != skipped.position) {
        abort();
    }
    (void)vu_cbor_at_end(&skipped);
    return 0;
}
