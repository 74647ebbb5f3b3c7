/*
 * Splits a listener into a generic part that the C handle points to and a Listener that does the
 * work of one kind. The generic part keeps the context alive and owns itself from setSelf until
 * free. The kind is plugged in with setImpl, and until then stop and free have nothing to forward
 * to.
 */
#pragma once

#include <velto_client.h>

#include <memory>

namespace velto::api {

class ApiContext;

// What a listener of one kind implements.
class Listener {
public:
    virtual ~Listener() = default;
    virtual void stop() = 0;
};

// The object behind a VeltoClientListener handle; its kind is installed once.
class ApiListener : public std::enable_shared_from_this<ApiListener> {
public:
    explicit ApiListener(std::shared_ptr<ApiContext> context) : context_(std::move(context)) {}
    virtual ~ApiListener() = default;

    // A plain cast with no lookup or check, so fromHandle is valid only for a pointer that
    // toHandle gave out and that is not yet freed.
    static VeltoClientListener* toHandle(ApiListener* l) { return reinterpret_cast<VeltoClientListener*>(l); }
    static ApiListener* fromHandle(VeltoClientListener* l) { return reinterpret_cast<ApiListener*>(l); }

    virtual void free();
    virtual void stop();
    virtual std::shared_ptr<ApiListener> getSelf() { return self_; }

    void setSelf(std::shared_ptr<ApiListener> self) { self_ = std::move(self); }
    const std::shared_ptr<ApiContext>& getContext() const { return context_; }
    // Core thread only.
    const std::shared_ptr<Listener>& getImpl() const { return impl_; }
    void setImpl(std::shared_ptr<Listener> impl) { impl_ = std::move(impl); }

private:
    std::shared_ptr<ApiContext> context_;
    // A deliberate ownership cycle, standing for the reference that the C caller holds through its
    // handle.
    std::shared_ptr<ApiListener> self_;
    std::shared_ptr<Listener> impl_;
};

} // namespace velto::api
