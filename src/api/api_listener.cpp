/*
 * Implements the listener handles of the C API on top of whichever Listener has been installed as
 * impl_. A new listener owns itself through self_, which keeps the raw handle valid after the
 * creating call returns, until free drops that reference. Stopping and freeing go through
 * runSyncVoid, so impl_ is reached on the core thread.
 */
#include "api_listener.hpp"

#include "api_call_logger.hpp"
#include "api_context.hpp"

namespace velto::api {

void ApiListener::free()
{
    runSyncVoid(context_, [this]() {
        // A listener that never got a kind has no impl_ and only loses its self reference.
        if (impl_) {
            impl_->stop();
        }
        self_.reset();
    });
}

void ApiListener::stop()
{
    // Stopping leaves self_ in place, so the handle still has to be freed afterwards.
    auto self = shared_from_this();
    runSyncVoid(context_, [self]() {
        if (self->impl_) {
            self->impl_->stop();
        }
    });
}

} // namespace velto::api

using velto::api::ApiContext;
using velto::api::ApiListener;
using velto::apilog::ApiArgument;
using velto::apilog::ApiCallLogger;

extern "C" {

VeltoClientListener* velto_client_listener_new(VeltoClient* client)
{
    auto context = ApiContext::fromHandle(client)->shared_from_this();
    auto log = ApiCallLogger::createAndLogCalled(context, "velto_client_listener_new",
                                                 {ApiArgument::pointer("context", client)});
    // Without a self reference the context can't take a new listener; the caller gets null, and
    // the record says so.
    auto self = context->getSelf();
    if (!self) {
        log->logEndedWithArgs({ApiArgument::pointer("listener", nullptr)});
        return nullptr;
    }
    auto listener = std::make_shared<ApiListener>(self);
    // Without this the listener would die with the local pointer, and the returned handle would
    // dangle.
    listener->setSelf(listener);
    log->logEndedWithArgs({ApiArgument::pointer("listener", listener.get())});
    return ApiListener::toHandle(listener.get());
}

void velto_client_listener_free(VeltoClientListener* listener)
{
    ApiListener* l = ApiListener::fromHandle(listener);
    // Copied, not referenced: the free may destroy the listener that holds the context, and the
    // record is ended after it.
    auto context = l->getContext();
    auto log = ApiCallLogger::createAndLogCalled(context, "velto_client_listener_free",
                                                 {ApiArgument::pointer("listener", listener)});
    l->free();
    log->logEnded();
}

void velto_client_listener_stop(VeltoClientListener* listener)
{
    ApiListener* l = ApiListener::fromHandle(listener);
    auto log = ApiCallLogger::createAndLogCalled(l->getContext(), "velto_client_listener_stop",
                                                 {ApiArgument::pointer("listener", listener)});
    // The copy keeps the listener alive for the whole stop; an empty one means there is nothing to
    // stop.
    if (auto self = l->getSelf()) {
        self->stop();
    }
    log->logEnded();
}

} // extern "C"
