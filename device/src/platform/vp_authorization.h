#pragma once
// Authorization questions from core modules to the application. The core
// always gets exactly one answer, later, on the event-queue thread.

#include "vc_error.h"

#include <stdbool.h>
#include <stdint.h>

struct vp_authorization;
struct vp_authorization_request;

typedef void (*vp_authorization_request_callback)(bool verdict, void* userData1, void* userData2,
                                                  void* userData3);

struct vp_authorization_functions {
    struct vp_authorization_request* (*create)(struct vp_authorization* module, uint64_t connectionRef,
                                               const char* action);
    vc_error (*add_string_attribute)(struct vp_authorization_request* request, const char* name, const char* value);
    // Releases a request whose question was never started.
    void (*discard_request)(struct vp_authorization_request* request);
    void (*check_access)(struct vp_authorization_request* request, vp_authorization_request_callback callback,
                         void* userData1, void* userData2, void* userData3);
};

struct vp_authorization {
    const struct vp_authorization_functions* vptr;
    void* data;
};
