/*
 * Wraps a library listener as an mDNS resolver, and a library result as an object with string
 * getters. The constructor ties the browse to the listener; getResult then asks that listener for
 * one result and passes the address where it is to be stored. Texts are copied out of the result,
 * with null read as an empty string.
 */
#include "mdns_impl.hpp"

#include "future_impl.hpp"
#include "library_calls.hpp"

namespace velto::client {

namespace {

// The result's own texts: copied, never freed here.
std::string copied(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

} // namespace

MdnsResolverImpl::MdnsResolverImpl(VeltoClient* context, const std::string& subtype)
    : listener_(velto_client_listener_new(context)), context_(context)
{
    velto_client_mdns_resolver_init_listener(context_, listener_, subtype.c_str());
}

MdnsResolverImpl::~MdnsResolverImpl() { velto_client_listener_free(listener_); }

std::shared_ptr<FutureMdnsResult> MdnsResolverImpl::getResult()
{
    auto slot = std::make_shared<MdnsResultSlot>();
    auto future = std::make_shared<FutureMdnsResultImpl>(detail::newLibraryFuture(context_), slot);
    // The library gets the address of a cell inside the slot, so the slot must outlive this call;
    // that is why the future is given the slot too.
    velto_client_listener_new_mdns_result(listener_, future->handle(), &slot->result);
    return future;
}

void MdnsResolverImpl::stop() { velto_client_listener_stop(listener_); }

MdnsResultImpl::~MdnsResultImpl() { velto_client_mdns_result_free(result_); }

std::string MdnsResultImpl::getDeviceId() { return copied(velto_client_mdns_result_get_device_id(result_)); }

std::string MdnsResultImpl::getProductId() { return copied(velto_client_mdns_result_get_product_id(result_)); }

std::string MdnsResultImpl::getServiceInstanceName()
{
    return copied(velto_client_mdns_result_get_service_instance_name(result_));
}

std::string MdnsResultImpl::getTxtItems() { return copied(velto_client_mdns_result_get_txt_items(result_)); }

int MdnsResultImpl::getAction()
{
    int action = velto_client_mdns_result_get_action(result_);
    // Only 1 and 2 pass through; another value, say 7, is reported as 0.
    return action == 1 || action == 2 ? action : 0;
}

} // namespace velto::client
