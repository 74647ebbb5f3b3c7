// The attach service's answers as the device reads them, each from the same
// body: the attach-start answer (attached with keep-alive and STUN settings,
// or a redirect), the error body of a refusal (CBOR, or plain text without
// a content format) with its log text, and the push-notification answer.
// Every text the device keeps must end inside its field, and a log text
// holds only printable ASCII.

#include <core/vc_attach_fcm.h>
#include <core/vc_attach_start.h>
#include <core/vc_coap_rest_error.h>
#include <platform/vp_log.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void formatAndDrop(uint32_t, const char*, int, const char*, const char* fmt, va_list args)
{
    char line[1024];
    vsnprintf(line, sizeof(line), fmt, args);
}

void checkTerminated(const char* text, size_t capacity)
{
    if (strnlen(text, capacity) == capacity) {
        abort();
    }
}

void attachStart(const std::vector<uint8_t>& body)
{
    vc_attach_start_answer answer;
    memset(&answer, 0, sizeof(answer));
    vc_attach_start_parse_answer(body.data(), body.size(), &answer);
    if (answer.result != VC_ATTACH_START_ATTACHED && answer.result != VC_ATTACH_START_REDIRECT &&
        answer.result != VC_ATTACH_START_FAILED) {
        abort();
    }
    checkTerminated(answer.stunHost, sizeof(answer.stunHost));
    if (answer.result == VC_ATTACH_START_REDIRECT) {
        checkTerminated(answer.redirectHost, sizeof(answer.redirectHost));
    }
}

void checkLogText(const char* message, size_t outSize)
{
    std::vector<char> out(outSize, 'x');
    vc_coap_rest_error_log_text(message, out.data(), out.size());
    size_t n = strnlen(out.data(), out.size());
    if (n == out.size()) {
        abort();
    }
    for (size_t i = 0; i < n; i++) {
        if (out[i] < 0x20 || out[i] >= 0x7F) {
            abort();
        }
    }
}

void restError(const std::vector<uint8_t>& body, bool cbor)
{
    // A response's payload always has one zero byte after it.
    std::vector<uint8_t> payload(body);
    payload.push_back(0);
    velto_coap_client_response response{};
    response.code = 0x84;  // 4.04
    response.hasContentFormat = cbor;
    response.contentFormat = 60;
    response.payload = payload.data();
    response.payloadLength = body.size();
    response.payloadCapacity = payload.size();
    vc_coap_rest_error error;
    vc_coap_rest_error_parse(&response, &error);
    if (error.message != nullptr) {
        checkTerminated(error.message, VC_COAP_REST_ERROR_MAX_MESSAGE + 1);
        checkLogText(error.message, 16);
        checkLogText(error.message, 600);
    }
    vc_coap_rest_error_deinit(&error);
}

void pushAnswer(const std::vector<uint8_t>& body)
{
    vc_attach_fcm_notification notification{};
    if (vc_attach_fcm_parse_answer(&notification, body.data(), body.size())) {
        if (notification.responseBody == nullptr) {
            abort();
        }
        checkTerminated(notification.responseBody, VC_ATTACH_FCM_MAX_RESPONSE_BODY + 1);
    }
    vc_attach_fcm_deinit(&notification);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool logging = [] {
        vp_log_set_function(&formatAndDrop);
        vp_log_set_mask(VP_LOG_SEVERITY_ERROR | VP_LOG_SEVERITY_WARN | VP_LOG_SEVERITY_INFO | VP_LOG_SEVERITY_TRACE);
        return true;
    }();
    (void)logging;
    std::vector<uint8_t> body(data, data + size);
    attachStart(body);
    restError(body, true);
    restError(body, false);
    pushAnswer(body);
    return 0;
}
