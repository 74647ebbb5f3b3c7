/*
 * Runs a self-renewing loop: arm() waits for one request, done() records it, answers or keeps it,
 * then arms again until a wait fails. The policy, the held requests and the recorded strings are
 * shared between the test's thread and the callback, so mutex_ guards them. Destruction has to
 * stop the loop before it touches what the callback uses.
 */
#pragma once
// Answers a device's authorization requests on the future-queue thread:
// allows or denies them, or holds them until release().

#include "device_fixture.h"

#include <velto_device.h>

#include <mutex>
#include <string>
#include <vector>

namespace velto_test {

class AuthorizationResponder : private ListenerLoop {
public:
    enum Policy { ALLOW, DENY, HOLD };

    AuthorizationResponder(VeltoDevice* device, Policy policy) : ListenerLoop(device), policy_(policy)
    {
        velto_device_authorization_request_init_listener(device, listener_);
        // Comes last, since the callback may run on the other thread as soon as the wait is armed.
        arm();
    }
    ~AuthorizationResponder()
    {
        // Ends the callbacks first, as the loop below reads held_ without the lock.
        stop();
        // Freeing an unanswered request denies it.
        for (auto* request : held_) {
            velto_device_authorization_request_free(request);
        }
    }
    // Answers the held requests and applies the policy from now on.
    void release(Policy policy)
    {
        std::vector<VeltoDeviceAuthorizationRequest*> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            policy_ = policy;
            // Policy and list change under one lock, so a concurrent request is either in this
            // swap or sees the new policy. The verdicts are then given without holding mutex_.
            held.swap(held_);
        }
        for (auto* request : held) {
            velto_device_authorization_request_verdict(request, policy == ALLOW);
            velto_device_authorization_request_free(request);
        }
    }
    // The action of every request so far, with its attributes as name=value.
    std::vector<std::string> actions()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return actions_;
    }
    // One flat list across requests: two attributes on the first request and one on the second
    // give three entries, with no boundary between them.
    std::vector<std::string> attributes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return attributes_;
    }
    size_t held()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_.size();
    }

private:
    void arm()
    {
        velto_device_listener_new_authorization_request(listener_, future_, &request_);
        velto_device_future_set_callback(future_, &AuthorizationResponder::done, this);
    }
    static void done(VeltoDeviceFuture*, VeltoDeviceError ec, void* userData)
    {
        auto* self = static_cast<AuthorizationResponder*>(userData);
        if (self->ended(ec)) {
            return;
        }
        VeltoDeviceAuthorizationRequest* request = self->request_;
        Policy policy;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            const char* action = velto_device_authorization_request_get_action(request);
            self->actions_.push_back(action != nullptr ? action : "");
            size_t n = velto_device_authorization_request_get_attributes_size(request);
            for (size_t i = 0; i < n; i++) {
                self->attributes_.push_back(
                    std::string(velto_device_authorization_request_get_attribute_name(request, i)) + "=" +
                    velto_device_authorization_request_get_attribute_value(request, i));
            }
            policy = self->policy_;
            // Decided under the lock that read the policy, so release() cannot slip in between and
            // miss this request.
            if (policy == HOLD) {
                self->held_.push_back(request);
            }
        }
        if (policy != HOLD) {
            velto_device_authorization_request_verdict(request, policy == ALLOW);
            velto_device_authorization_request_free(request);
        }
        // Last, because the next wait reuses future_ and writes its result to request_.
        self->arm();
    }

    Policy policy_;
    VeltoDeviceAuthorizationRequest* request_ = nullptr;
    std::vector<VeltoDeviceAuthorizationRequest*> held_;
    std::vector<std::string> actions_;
    std::vector<std::string> attributes_;
};

}  // namespace velto_test
