#include "tunnel_device.h"

#include <stdio.h>
#include <string.h>

namespace {

unsigned appLogMask = 0;
// At the error level the runtime logs warnings too, and only those of the
// UDP tunnels are shown: what an operator must act on (a service's answer
// too large for its flow) without the rest of the warnings.
bool tunnelWarningsOnly = false;
const int SEVERITY_WARN = 4;

// The line number padded to four columns, as the log lines show it.
void format_line(char* out, size_t size, int line)
{
    const char* format = line < 10 ? "%d   " : line < 100 ? "%d  " : line < 1000 ? "%d " : "%d";
    snprintf(out, size, format, line);
}

const char* short_file(const char* file)
{
    if (file == NULL) {
        return "";
    }
    size_t length = strlen(file);
    return length > 24 ? file + length - 24 : file;
}

void print_prefix(const char* file, int line, const char* level)
{
    char lineText[16];
    format_line(lineText, sizeof(lineText), line);
    printf("%s:%s %s - ", short_file(file), lineText, level);
}

void tunnel_device_log_print(VeltoDeviceLogMessage* message, void*)
{
    if (tunnelWarningsOnly && message->severity == SEVERITY_WARN && strcmp(message->module, "udp_tunnel") != 0) {
        return;
    }
    const char* level = "NONE ";
    switch (message->severity) {
        case 1: level = "FATAL"; break;
        case 2: level = "ERROR"; break;
        case SEVERITY_WARN: level = "WARN "; break;
        case 8: level = "INFO "; break;
        case 16: level = "TRACE"; break;
        default: break;
    }
    print_prefix(message->file, message->line, level);
    printf("%s\n", message->message);
    fflush(stdout);
}

void tunnel_device_app_log_print(void*, int severity, const char*, const char* file, int line, const char* fmt,
                                 va_list args)
{
    if ((severity & appLogMask) == 0) {
        return;
    }
    const char* level = "NONE ";
    switch (severity) {
        case VM_IAM_LOG_ERROR: level = "ERROR"; break;
        case VM_IAM_LOG_WARN: level = "WARN "; break;
        case VM_IAM_LOG_INFO: level = "INFO "; break;
        case VM_IAM_LOG_TRACE: level = "TRACE"; break;
        default: break;
    }
    print_prefix(file, line, level);
    vprintf(fmt, args);
    printf("\n");
    fflush(stdout);
}

} // namespace

void tunnel_device_log_init(struct tunnel_device* program, const char* level)
{
    velto_device_set_log_callback(program->device, &tunnel_device_log_print, NULL);
    tunnelWarningsOnly = strcmp(level, "error") == 0;
    velto_device_set_log_level(program->device, tunnelWarningsOnly ? "warn" : level);
    appLogMask = strcmp(level, "error") == 0 ? 1u
                 : strcmp(level, "warn") == 0 ? 3u
                 : strcmp(level, "info") == 0 ? 7u
                 : strcmp(level, "trace") == 0 ? 15u
                                               : 0u;
    vu_log_init(&program->logger, &tunnel_device_app_log_print, program);
}
