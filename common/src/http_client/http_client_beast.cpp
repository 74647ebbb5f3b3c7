/*
 * Forwards the public client's calls to one HttpClientImpl, held by shared_ptr because it passes
 * shared_from_this to its HTTPS sessions.
 */
#include "http_client.hpp"

#include "http_client_impl.hpp"
#include "root_ca_certificates.hpp"

namespace velto::http_client {

HttpClientBeast::HttpClientBeast(boost::asio::io_context& io, std::shared_ptr<log::Logger> logger)
    : impl_(std::make_shared<HttpClientImpl>(io, std::move(logger)))
{
    // Until this has run the implementation has no TLS context to give a session.
    impl_->installBundledRootCertificates();
}

HttpClientBeast::~HttpClientBeast()
{
    // Does not wait: the sessions may still be stopping on the I/O thread afterwards.
    impl_->stop();
}

void HttpClientBeast::stop()
{
    impl_->stop();
}

std::weak_ptr<HttpRequestOperation> HttpClientBeast::asyncRequest(Request request, ResponseCallback callback)
{
    return impl_->asyncRequest(std::move(request), std::move(callback));
}

boost::system::error_code HttpClientBeast::setRootCertificates(const std::vector<std::string>& pemTexts)
{
    return impl_->setRootCertificates(pemTexts);
}

boost::system::error_code HttpClientBeast::addRootCertificate(const std::string& pemText)
{
    return impl_->addRootCertificate(pemText);
}

std::vector<std::string> HttpClientBeast::getDefaultRootCertificates()
{
    // The bundled list, whatever roots a client has been given since.
    return rootCaCertificates;
}

} // namespace velto::http_client
