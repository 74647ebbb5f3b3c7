// Stream packets (the part after the 0x05 byte and the stream id) as a peer
// sends them to one stream engine: the first byte picks whether the engine
// opens the stream or accepts it, then each piece is one packet behind a byte
// of flags (1 lets the engine's timer fire first, 2 closes the stream, 4
// writes more data). The engine moves bulk data both ways and logs at trace
// level, so the packet printer runs over every packet too.

#include <fuzz_input.h>

#include <streaming/test/stream_harness.h>

#include <cstdint>
#include <vector>

using velto::streamtest::Bytes;
using velto::streamtest::Endpoint;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    uint32_t now = 0xFFFFF000u;  // near the wrap of the clock
    Endpoint e("e", &now);
    e.send = [](const Bytes&) {};
    e.captureLog(true);
    if (data[0] & 1) {
        velto_stream_set_initiator(e.stream());
        velto_stream_open(e.stream(), 7);
    } else {
        const uint8_t nonce[VELTO_STREAM_NONCE_SIZE] = {9, 8, 7, 6, 5, 4, 3, 2};
        velto_stream_set_responder_nonce(e.stream(), nonce);
    }
    e.startBulk(6000, 1, 2, (data[0] & 2) != 0);
    e.pump();

    velto_fuzz::Pieces pieces(data + 1, size - 1);
    uint8_t flags = 0;
    std::vector<uint8_t> packet;
    while (!e.gone() && pieces.next(&flags, packet)) {
        if ((flags & 1) && e.timerArmed()) {
            now = e.timerAt();
            e.fireTimer();
        }
        if (flags & 2) {
            velto_stream_close(e.stream(), now);
        }
        if (flags & 4) {
            e.writeMore();
        }
        e.receive(packet);
        e.pump();
        now += 10;
        e.logLines.clear();
    }
    return 0;
}
