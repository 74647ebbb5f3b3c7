#pragma once
// Our client library as the client side of a benchmark: the request that the
// CoAP comparisons make, the way an application makes it.

#include <velto_client.h>

#include <cstdint>

namespace velto_bench {

// One GET /hello: a request object made, executed, waited on, its status
// read and the object freed; true when answered 2.05.
inline bool getHello(VeltoClientConnection* connection, VeltoClientFuture* future)
{
    VeltoClientCoap* request = velto_client_coap_new(connection, "GET", "/hello");
    velto_client_coap_execute(request, future);
    uint16_t status = 0;
    bool ok = velto_client_future_timed_wait(future, 5000) == VELTO_CLIENT_EC_OK &&
              velto_client_coap_get_response_status_code(request, &status) == VELTO_CLIENT_EC_OK && status == 205;
    velto_client_coap_free(request);
    return ok;
}

}  // namespace velto_bench
