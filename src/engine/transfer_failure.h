// Why one transfer request failed: a stable code that scripts read and that chooses the text the user reads, and
// the system's or the TLS library's own words, kept for the crash log and for scripts.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::engine {

enum class FailureCode {
    certificate_untrusted,
    certificate_wrong_name,
    certificate_expired,
    certificate_not_yet_valid,
    tls_failed,
    name_not_found,
    connection_refused,
    unreachable,
    connect_timed_out,
    connection_reset,
    no_answer,
    receive_timed_out,
    server_closed,
    malformed_answer,
    http_error,
    too_many_redirects,
    bad_redirect,
    send_failed,
    send_timed_out,
    interrupted,
    other,
};

// Every code, in declaration order.
inline constexpr FailureCode ALL_FAILURE_CODES[] = {
    FailureCode::certificate_untrusted,
    FailureCode::certificate_wrong_name,
    FailureCode::certificate_expired,
    FailureCode::certificate_not_yet_valid,
    FailureCode::tls_failed,
    FailureCode::name_not_found,
    FailureCode::connection_refused,
    FailureCode::unreachable,
    FailureCode::connect_timed_out,
    FailureCode::connection_reset,
    FailureCode::no_answer,
    FailureCode::receive_timed_out,
    FailureCode::server_closed,
    FailureCode::malformed_answer,
    FailureCode::http_error,
    FailureCode::too_many_redirects,
    FailureCode::bad_redirect,
    FailureCode::send_failed,
    FailureCode::send_timed_out,
    FailureCode::interrupted,
    FailureCode::other,
};

struct TransferFailure {
    FailureCode code = FailureCode::other;
    std::string detail;  // English, from the system, the TLS library or the engine; never shown as the reason
    int status = 0;      // the HTTP status, for http_error

    static TransferFailure http(int status);
};

// "certificate_untrusted", …: the name scripts keep to.
std::string_view failure_code_name(FailureCode code);
// The user's reason in Russian, e.g. "сертификат сервера не признан доверенным".
std::string failure_text(const TransferFailure& failure);

}  // namespace nimbrel::engine
