#pragma once
// A device module logger that formats every line and throws it away, so the
// fuzz targets run the log lines' arguments without filling the output.

#include <util/vu_log.h>

#include <cstdarg>
#include <cstdio>

namespace velto_fuzz {

inline void formatAndDrop(void*, int, const char*, const char*, int, const char* fmt, va_list args)
{
    char line[1024];
    vsnprintf(line, sizeof(line), fmt, args);
}

inline vu_logger* deviceLogger()
{
    static vu_logger logger = [] {
        vu_logger l{};
        vu_log_init(&l, &formatAndDrop, nullptr);
        return l;
    }();
    return &logger;
}

} // namespace velto_fuzz
