/*
 * Lets an application discover services over mDNS through C handles. Initialising a listener
 * creates the query on the core thread and installs it in the listener; each later request posts
 * one wait for an item, and its completion stores a result object and then resolves the future. A
 * result copies what it needs from the item when it is built, so the getters read it directly
 * without going to the core thread. It holds a reference to itself until the application frees it.
 */
#include "mdns_result_listener.hpp"

#include "api_context.hpp"
#include "api_future.hpp"

#include <util/common_error.hpp>

#include <nlohmann/json.hpp>

#include <cstring>

namespace velto::api {

using apilog::ApiArgument;
using apilog::ApiCallLogger;

namespace {

// Values are written as strings: the items a=1 and b=2 give {"a":"1","b":"2"}. With no items
// nothing is assigned to j, and the text is null.
std::string txtJson(const std::map<std::string, std::string>& items)
{
    nlohmann::json j;
    for (const auto& [key, value] : items) {
        j[key] = value;
    }
    // Bytes that are not UTF-8 are replaced rather than ending the core thread.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

ApiMdnsResult::ApiMdnsResult(std::shared_ptr<ApiContext> context, const mdns::VeltoMdnsServiceItem& item)
    : context_(std::move(context))
{
    auto txt = item.getTxtItems();
    auto value = [&txt](const char* key) {
        auto it = txt.find(key);
        // A missing key yields an empty string, so the C getters return "" and not a null pointer.
        return it == txt.end() ? std::string() : it->second;
    };
    productId_ = value("productid");
    deviceId_ = value("deviceid");
    serviceInstanceName_ = item.getServiceInstanceName();
    txtItems_ = txtJson(txt);
    int action = item.getAction();
    // Only updates and removals keep their value; whatever else the item reports becomes 0, which
    // actionName calls ADD.
    action_ = action == mdns::VeltoMdnsServiceItem::UPDATED || action == mdns::VeltoMdnsServiceItem::REMOVED ? action : 0;
}

void ApiMdnsResult::free()
{
    // The local reference keeps the object alive while its own member is cleared. If it is the
    // last one, the object is destroyed when this function returns.
    auto self = std::move(self_);
    self_.reset();
}

const char* ApiMdnsResult::actionName(int action)
{
    switch (action) {
        case 0: return "VELTO_CLIENT_MDNS_ACTION_ADD";
        case 1: return "VELTO_CLIENT_MDNS_ACTION_UPDATE";
        case 2: return "VELTO_CLIENT_MDNS_ACTION_REMOVE";
        default: return "VELTO_CLIENT_MDNS_ACTION_UNKNOWN";
    }
}

// The query is made from the member context_, since the parameter has been moved from; this needs
// context_ to be declared before query_. The mDNS client must exist, which the init function
// checks first.
MdnsResultListener::MdnsResultListener(std::shared_ptr<ApiContext> context, const std::string& serviceName)
    : context_(std::move(context)), query_(context_->getContext().getMdnsClient()->query(serviceName))
{
}

void MdnsResultListener::stop()
{
    query_->stop();
}

// The result pointer is written later on the core thread, so the caller must keep it valid until
// the future resolves.
void MdnsResultListener::newMdnsResult(std::shared_ptr<ApiFuture> future, VeltoClientMdnsResult** result,
                                       std::shared_ptr<ApiCallLogger> callLog)
{
    auto self = shared_from_this();
    // Resetting before posting matters: done afterwards, it could wipe out a completion that had
    // already arrived.
    future->reset();
    postLater(context_->getCoreIoContext(), [self, future, result, callLog]() {
        // The captured references keep the listener, future and call log alive until the wait
        // completes.
        self->query_->asyncWaitForItem(
            [self, future, result, callLog](const boost::system::error_code& ec, const mdns::VeltoMdnsServiceItem& item) {
                // On an error *result is left untouched, so the application must check the future
                // before reading it.
                if (!ec) {
                    auto r = std::make_shared<ApiMdnsResult>(self->context_, item);
                    // Without this reference the object would be destroyed with r and the handle
                    // would dangle.
                    r->setSelf(r);
                    *result = ApiMdnsResult::toHandle(r.get());
                }
                // The future is resolved only after *result is set, because a waiting application
                // may read it at once.
                future->resolve(ec);
                callLog->logEndedWithErrorCode(ec);
            });
    });
}

// Label limit of DNS: a longer subtype cannot be asked for.
constexpr size_t MAX_SUBTYPE_LENGTH = 63;

// The subtype "printer" gives "printer._sub._velto._udp.local."; null and the empty string both
// ask for all services.
static std::string mdnsServiceName(const char* subtype)
{
    if (subtype == nullptr || subtype[0] == '\0') {
        return "_velto._udp.local.";
    }
    return std::string(subtype) + "._sub._velto._udp.local.";
}

} // namespace velto::api

using velto::api::ApiContext;
using velto::api::ApiFuture;
using velto::api::ApiListener;
using velto::api::ApiMdnsResult;
using velto::api::MdnsResultListener;
using velto::apilog::ApiArgument;
using velto::apilog::ApiCallLogger;

extern "C" {

VeltoClientError velto_client_mdns_resolver_init_listener(VeltoClient* client, VeltoClientListener* listener,
                                                          const char* subtype)
{
    ApiContext* c = ApiContext::fromHandle(client);
    auto log = ApiCallLogger::createAndLogCalled(
        c->shared_from_this(), "velto_client_mdns_resolver_init_listener",
        {ApiArgument::pointer("context", client), ApiArgument::pointer("listener", listener),
         ApiArgument::textValue("subtype", subtype == nullptr ? "" : subtype)});
    // A subtype is one DNS label; a longer one would be cut short or overflow
    // the query, so it is refused.
    if (subtype != nullptr && std::strlen(subtype) > velto::api::MAX_SUBTYPE_LENGTH) {
        // A subtype of 63 bytes passes and one of 64 ends here, before the listener is touched.
        log->logEndedWithStatus(VELTO_CLIENT_EC_INVALID_ARGUMENT);
        return VELTO_CLIENT_EC_INVALID_ARGUMENT;
    }
    std::string serviceName = velto::api::mdnsServiceName(subtype);
    // Strong references are taken for the closure; if either is empty, the call ends with an
    // invalid state.
    auto contextRef = c->getSelf();
    auto listenerRef = ApiListener::fromHandle(listener)->getSelf();
    if (!contextRef || !listenerRef) {
        log->logEndedWithStatus(VELTO_CLIENT_EC_INVALID_STATE);
        return VELTO_CLIENT_EC_INVALID_STATE;
    }
    // The test for an existing implementation and its installation run in one closure on the core
    // thread, so two concurrent calls cannot both find the listener unused.
    int result = velto::api::runSyncInt(contextRef, [contextRef, listenerRef, serviceName]() -> int {
        if (listenerRef->getImpl()) {
            return VELTO_CLIENT_EC_INVALID_STATE;
        }
        // The constructor below dereferences the client, so its absence must be caught first.
        if (!contextRef->getContext().getMdnsClient()) {
            return VELTO_CLIENT_EC_STOPPED;
        }
        listenerRef->setImpl(std::make_shared<MdnsResultListener>(contextRef, serviceName));
        return VELTO_CLIENT_EC_OK;
    });
    log->logEndedWithStatus(result);
    return result;
}

void velto_client_listener_new_mdns_result(VeltoClientListener* listener, VeltoClientFuture* future,
                                           VeltoClientMdnsResult** result)
{
    ApiListener* l = ApiListener::fromHandle(listener);
    auto self = l->getSelf();
    auto log = ApiCallLogger::createAndLogCalled(
        l->getContext(), "velto_client_listener_new_mdns_result",
        {ApiArgument::pointer("listener", listener), ApiArgument::pointer("future", future)});
    auto f = ApiFuture::refFromHandle(future);
    // The cast gives null for a listener that was never initialised or was set up for another
    // purpose.
    auto impl = self ? std::dynamic_pointer_cast<MdnsResultListener>(l->getImpl()) : nullptr;
    if (!impl) {
        // The function returns nothing, so the future must be resolved here or a waiting caller
        // would never wake.
        f->resolve(make_error_code(velto::CommonError::invalid_argument));
        log->logEndedWithStatus(VELTO_CLIENT_EC_INVALID_ARGUMENT);
        return;
    }
    // The log goes along so that the end of the call is recorded when the item arrives, not when
    // this function returns.
    impl->newMdnsResult(f, result, log);
}

void velto_client_mdns_result_free(VeltoClientMdnsResult* result)
{
    ApiMdnsResult* r = ApiMdnsResult::fromHandle(result);
    // The context is copied first because r may be gone after free, while the closing log entry is
    // still to be written.
    auto context = r->getContext();
    auto log = ApiCallLogger::createAndLogCalled(context, "velto_client_mdns_result_free",
                                                 {ApiArgument::pointer("result", result)});
    r->free();
    log->logEnded();
}

// The member pointer selects the field to read. No copy is made, so the returned text is valid
// only until the result is freed. A null argument name keeps the value out of the log.
static const char* textGetter(VeltoClientMdnsResult* result, const char* function, const char* argument,
                              const std::string& (ApiMdnsResult::*field)() const)
{
    ApiMdnsResult* r = ApiMdnsResult::fromHandle(result);
    auto log = ApiCallLogger::createAndLogCalled(r->getContext(), function, {ApiArgument::pointer("result", result)});
    const std::string& text = (r->*field)();
    if (argument != nullptr) {
        log->logEndedWithArgs({ApiArgument::textValue(argument, text)});
    } else {
        log->logEnded();
    }
    return text.c_str();
}

const char* velto_client_mdns_result_get_service_instance_name(VeltoClientMdnsResult* result)
{
    return textGetter(result, "velto_client_mdns_result_get_service_instance_name", "serviceInstanceName",
                      &ApiMdnsResult::getServiceInstanceName);
}

const char* velto_client_mdns_result_get_product_id(VeltoClientMdnsResult* result)
{
    return textGetter(result, "velto_client_mdns_result_get_product_id", "productId", &ApiMdnsResult::getProductId);
}

const char* velto_client_mdns_result_get_device_id(VeltoClientMdnsResult* result)
{
    return textGetter(result, "velto_client_mdns_result_get_device_id", "deviceId", &ApiMdnsResult::getDeviceId);
}

const char* velto_client_mdns_result_get_txt_items(VeltoClientMdnsResult* result)
{
    // The null leaves the TXT data out of the log; the text itself was built once in the
    // constructor.
    return textGetter(result, "velto_client_mdns_result_get_txt_items", nullptr, &ApiMdnsResult::getTxtItems);
}

int velto_client_mdns_result_get_action(VeltoClientMdnsResult* result)
{
    ApiMdnsResult* r = ApiMdnsResult::fromHandle(result);
    auto log = ApiCallLogger::createAndLogCalled(r->getContext(), "velto_client_mdns_result_get_action",
                                                 {ApiArgument::pointer("result", result)});
    int action = r->getAction();
    // The log shows the action by name, while the caller receives the number.
    log->logEndedWithArgs({ApiArgument::textValue("action", ApiMdnsResult::actionName(action))});
    return action;
}

} // extern "C"
