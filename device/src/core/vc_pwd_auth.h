#pragma once
// Password authentication: the two CoAP steps of a SPAKE2 exchange on P-256
// (POST p2p/pwd-auth/1 and /2), the application's password lookup between
// them, and one attempt limiter for all connections.

#include <platform/vp_platform.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

struct vc_coap_server;
struct vc_coap_server_request;
struct vc_coap_server_resource;

#define VC_PWD_AUTH_MAX_ATTEMPTS 10
#define VC_PWD_AUTH_REFILL_MS 1000
// Refusals for want of attempts are logged at most this often, with their count.
#define VC_PWD_AUTH_REFUSAL_REPORT_MS 1000
#define VC_PWD_AUTH_MAX_USERNAME_LENGTH 4096
#define VC_PWD_AUTH_MAX_T_LENGTH 256
#define VC_PWD_AUTH_CONTENT_FORMAT_CBOR 60
#define VC_PWD_AUTH_CONTENT_FORMAT_OCTET_STREAM 42

// Step 1 waiting for the application's answer; owned by the module until
// vc_pwd_auth_complete.
struct vc_pwd_auth_request {
    char* username;
    uint8_t* T;
    size_t TLength;
    uint8_t clientFingerprint[32];
    uint8_t deviceFingerprint[32];
    struct vc_coap_server_request* coapRequest;
    struct vp_platform* pl;
};

// Hands a lookup to the application; a non-zero result refuses it.
typedef vc_error (*vc_pwd_auth_handler)(struct vc_pwd_auth_request* request, void* userData);

struct vc_pwd_auth {
    uint8_t initialised;
    vc_pwd_auth_handler handler;
    void* handlerUserData;
    struct vc_coap_server_resource* resource1;
    struct vc_coap_server_resource* resource2;
    uint64_t attempts;
    struct vp_event* refillEvent;
    struct vp_platform* pl;
    // The limiter is device-wide, so one peer's guessing refuses everyone's
    // attempts for a while: that is made visible in the log.
    uint64_t refusedUnreported;
    bool reported;            // a report was logged before
    uint32_t lastReportAt;    // ms
};

vc_error vc_pwd_auth_init(struct vc_pwd_auth* module, struct vp_platform* pl);
vc_error vc_pwd_auth_coap_init(struct vc_pwd_auth* module, struct vc_coap_server* server);
void vc_pwd_auth_coap_deinit(struct vc_pwd_auth* module);
void vc_pwd_auth_deinit(struct vc_pwd_auth* module);

vc_error vc_pwd_auth_set_handler(struct vc_pwd_auth* module, vc_pwd_auth_handler handler, void* userData);
void vc_pwd_auth_clear_handler(struct vc_pwd_auth* module);

// The application's answer to step 1; NULL means that the user does not exist.
// Answers the client and releases the request.
void vc_pwd_auth_complete(struct vc_pwd_auth_request* request, const char* password);

// Reads the step-1 body {"Username": text, "T": bytes, ...} into the request's
// owned copies; false for any other body. Other keys are skipped.
bool vc_pwd_auth_parse_step1(struct vc_pwd_auth_request* request, const uint8_t* payload, size_t length);

// Takes one token when any is left; false when none is.
bool vc_pwd_auth_take_attempt(struct vc_pwd_auth* module);
// Counts an attempt refused for want of tokens (answered 4.29), and logs the
// count when the last report is a second old.
void vc_pwd_auth_count_refusal(struct vc_pwd_auth* module);
