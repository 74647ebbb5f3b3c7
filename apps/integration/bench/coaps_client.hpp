#pragma once
// An OpenSSL DTLS client of libcoap's server (libcoap_reference.hpp) with the
// certificate the server asks for: what the benchmarks that hold many idle
// sessions open on that server connect with, since libcoap's own client is
// a program that does one transfer per run.

#include "libcoap_reference.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace velto_bench {

// A DTLS client of libcoap's server with the certificate the server asks
// for: a handshake, then confirmable GETs of the root resource, each
// answered in its ACK. Every step is bounded by a deadline.
class CoapsClient {
public:
    CoapsClient() = default;
    CoapsClient(const CoapsClient&) = delete;
    CoapsClient& operator=(const CoapsClient&) = delete;
    ~CoapsClient()
    {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    bool connect(SSL_CTX* ctx, uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(port);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
            return false;
        }
        BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
        BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &server);
        ssl_ = SSL_new(ctx);
        SSL_set_bio(ssl_, bio, bio);
        return drive([this] { return SSL_connect(ssl_); }) > 0;
    }

    bool get(uint16_t messageId)
    {
        const uint8_t request[4] = {0x40, 0x01, static_cast<uint8_t>(messageId >> 8), static_cast<uint8_t>(messageId)};
        if (SSL_write(ssl_, request, sizeof(request)) != sizeof(request)) {
            return false;
        }
        uint8_t answer[2048];
        int n = drive([&] { return SSL_read(ssl_, answer, sizeof(answer)); });
        // An ACK (type 2) of this message id, whatever its code.
        return n >= 4 && (answer[0] & 0x30) == 0x20 && answer[2] == request[2] && answer[3] == request[3];
    }

    std::string cipher() const { return ssl_ != nullptr ? SSL_get_cipher_name(ssl_) : ""; }

private:
    // Runs step until it returns more than 0, waiting for the socket and
    // serving the DTLS retransmission timer in between; its last result.
    template <typename Step>
    int drive(Step step)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            int r = step();
            if (r > 0) {
                return r;
            }
            int error = SSL_get_error(ssl_, r);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || left <= 0) {
                ERR_clear_error();
                return r;
            }
            int waitMs = static_cast<int>(std::min<long long>(left, 100));
            timeval timer{};
            if (DTLSv1_get_timeout(ssl_, &timer) == 1) {
                waitMs = std::min(waitMs, static_cast<int>(timer.tv_sec * 1000 + timer.tv_usec / 1000));
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, waitMs) == 0) {
                DTLSv1_handle_timeout(ssl_);
            }
        }
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

inline std::shared_ptr<SSL_CTX> coapsClientContext(const LibcoapServer& server)
{
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(DTLS_client_method()), &SSL_CTX_free);
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_file(ctx.get(), server.file("client.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), server.file("client.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx.get(), server.file("ca.pem").c_str(), nullptr) != 1) {
        return nullptr;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

}  // namespace velto_bench
