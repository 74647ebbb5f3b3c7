#pragma once

#include "connection_dtls_engine.hpp"

namespace velto::connection {

// The link's engine in the DTLS server role, used when the device sends the
// ClientHello first.
class ConnectionDtlsSrv final : public ConnectionDtlsEngine {
public:
    static const Role kRole;

    ConnectionDtlsSrv(boost::asio::io_context& io, std::shared_ptr<LinkTimers> timers,
                      std::shared_ptr<log::Logger> logger, const std::shared_ptr<DtlsChannelDispatcher>& link)
        : ConnectionDtlsEngine(kRole, io, std::move(timers), std::move(logger), link)
    {
    }
};

} // namespace velto::connection
