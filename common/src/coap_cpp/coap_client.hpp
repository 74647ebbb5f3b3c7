#pragma once

#include "coap_client_impl.hpp"
#include "coap_connection.hpp"
#include "coap_request.hpp"
#include "coap_response.hpp"

#include <util/logger.hpp>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace velto::coap {

// The CoAP client a carrier owns. It observes its carrier weakly, so the
// carrier may own it; destroying it stops it.
class CoapClient {
public:
    CoapClient(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger,
               std::shared_ptr<CoapConnection> connection);
    ~CoapClient();
    CoapClient(const CoapClient&) = delete;
    CoapClient& operator=(const CoapClient&) = delete;

    // Method 2 POST, 3 PUT, 4 DELETE, any other value GET; path segments split on '/'.
    std::shared_ptr<CoapRequest> createRequest(int method, const std::string& path);
    // One received CoAP datagram.
    void handlePacket(std::span<const uint8_t> packet);
    // Limit of the assembled response payload; none until set.
    void setMaxResponseSize(uint64_t bytes);
    void setAckTimeout(uint32_t milliseconds);
    // Ends every running request with CommonError::stopped before returning.
    void stop();

private:
    std::shared_ptr<CoapClientImpl> impl_;
};

} // namespace velto::coap
