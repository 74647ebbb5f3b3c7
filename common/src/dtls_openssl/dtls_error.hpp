/*
 * Numbers the DTLS failures and ties them to Boost error codes, so that a function returning an
 * error_code can return a Code directly.
 */
#pragma once

#include <util/error_category.hpp>

#include <string>

namespace velto {

// Failures of the DTLS engines, the keep-alive and the DTLS links.
class DtlsError : public util::TableErrorCategory {
public:
    // Each value is the position of its text in kMessages, so both must change together. 15 is
    // skipped here but keeps a slot there, which leaves 16 and 17 aligned.
    enum Code : int {
        ok = 0,
        default_config_failed = 1,
        cookie_setup_failed = 2,
        random_seed_failed = 3,
        init_failed = 4,
        set_config_failed = 5,
        set_hostname_failed = 6,
        resolve_failed = 7,
        handshake_failed = 8,
        write_failed = 9,
        invalid_state = 10,
        recv_failed = 11,
        parse_private_key_failed = 12,
        parse_public_key_failed = 13,
        missing_sni_callback = 14,
        closed = 16,
        timeout = 17,
    };
    static const DtlsError& instance();

    std::string message(int value) const override;

private:
    DtlsError();
};

boost::system::error_code make_error_code(DtlsError::Code e);

} // namespace velto

VELTO_ERROR_ENUM(velto::DtlsError::Code)
