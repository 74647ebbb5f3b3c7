// Stamps: deadlines on the owner's 32-bit millisecond clock, compared on the
// signed difference, with NOW and INFINITE beside them.

#include "velto_stream.h"

#include "velto_stream_internal.h"

#include <cstdio>

// Builds, compares and prints deadlines that keep working when the 32-bit clock wraps. The value
// means something only for the AT kind, where the sum may overflow: now 0xFFFFFFF0 plus 32 gives
// 0x10, and the signed difference still reads 32 ms ahead. The ordering holds only while two times
// lie less than 2^31 ms apart.
struct velto_stream_stamp velto_stream_stamp_in(uint32_t now, uint32_t ms)
{
    return velto_stream_stamp{VELTO_STREAM_STAMP_AT, now + ms};
}

bool velto_stream_stamp_expired(struct velto_stream_stamp stamp, uint32_t now)
{
    switch (stamp.kind) {
        case VELTO_STREAM_STAMP_NOW: return true;
        case VELTO_STREAM_STAMP_AT:
            // A deadline equal to now counts as expired, since the difference is then 0.
            return static_cast<int32_t>(stamp.value - now) <= 0;
        default: return false;
    }
}

struct velto_stream_stamp velto_stream_stamp_infinite(void)
{
    return velto_stream_stamp{VELTO_STREAM_STAMP_INFINITE, 0};
}

bool velto_stream_stamp_less(struct velto_stream_stamp a, struct velto_stream_stamp b)
{
    if (a.kind == VELTO_STREAM_STAMP_INFINITE) {
        return false;
    }
    if (a.kind == VELTO_STREAM_STAMP_NOW) {
        return true;
    }
    if (b.kind == VELTO_STREAM_STAMP_INFINITE) {
        return true;
    }
    if (b.kind == VELTO_STREAM_STAMP_NOW) {
        return false;
    }
    return static_cast<int32_t>(a.value - b.value) < 0;
}

int32_t velto_stream_stamp_ms_until(struct velto_stream_stamp stamp, uint32_t now)
{
    switch (stamp.kind) {
        case VELTO_STREAM_STAMP_NOW: return 0;
        case VELTO_STREAM_STAMP_INFINITE: return 2147483647;
        // Turns negative once the deadline has passed: value 100 at now 130 gives -30.
        default: return static_cast<int32_t>(stamp.value - now);
    }
}

const char* velto_stream_stamp_as_string(struct velto_stream_stamp stamp)
{
    // Shared by all calls, so the text of an AT stamp lasts only until the next such call.
    static char buffer[16];
    switch (stamp.kind) {
        case VELTO_STREAM_STAMP_NOW: return "NOW";
        case VELTO_STREAM_STAMP_INFINITE: return "INFINITE";
        default: snprintf(buffer, sizeof(buffer), "%u", stamp.value); return buffer;
    }
}
