/*
 * Turns a failure code into two strings: a fixed English identifier and a Russian sentence for the
 * user. The two switches are independent, so a new enumerator needs a case in each of them as well
 * as its place in ALL_FAILURE_CODES. Nothing here keeps state or reads `detail`; the HTTP case
 * alone looks at a second field, the status, which the factory fills together with the matching
 * code.
 */
#include "engine/transfer_failure.h"

namespace nimbrel::engine {

// The braces follow the order of the struct's fields: code, detail, status. http(503) gives the
// detail "HTTP 503" and the status 503, from which `failure_text` builds its own sentence.
TransferFailure TransferFailure::http(int status) {
    return {FailureCode::http_error, "HTTP " + std::to_string(status), status};
}

// The views point at string literals, so they stay valid for the whole run. Renaming an enumerator
// must leave its string alone, since scripts depend on it.
std::string_view failure_code_name(FailureCode code) {
    switch (code) {
        case FailureCode::certificate_untrusted:
            return "certificate_untrusted";
        case FailureCode::certificate_wrong_name:
            return "certificate_wrong_name";
        case FailureCode::certificate_expired:
            return "certificate_expired";
        case FailureCode::certificate_not_yet_valid:
            return "certificate_not_yet_valid";
        case FailureCode::tls_failed:
            return "tls_failed";
        case FailureCode::name_not_found:
            return "name_not_found";
        case FailureCode::connection_refused:
            return "connection_refused";
        case FailureCode::unreachable:
            return "unreachable";
        case FailureCode::connect_timed_out:
            return "connect_timed_out";
        case FailureCode::connection_reset:
            return "connection_reset";
        case FailureCode::no_answer:
            return "no_answer";
        case FailureCode::receive_timed_out:
            return "receive_timed_out";
        case FailureCode::server_closed:
            return "server_closed";
        case FailureCode::malformed_answer:
            return "malformed_answer";
        case FailureCode::http_error:
            return "http_error";
        case FailureCode::too_many_redirects:
            return "too_many_redirects";
        case FailureCode::bad_redirect:
            return "bad_redirect";
        case FailureCode::send_failed:
            return "send_failed";
        case FailureCode::send_timed_out:
            return "send_timed_out";
        case FailureCode::interrupted:
            return "interrupted";
        case FailureCode::other:
            return "other";
    }
    // Reached only by a value outside the enumeration, such as a cast integer. Without a default
    // label, a compiler can still warn about an enumerator that has no case.
    return "other";
}

std::string failure_text(const TransferFailure& f) {
    switch (f.code) {
        case FailureCode::certificate_untrusted:
            return "сертификат сервера не признан доверенным";
        case FailureCode::certificate_wrong_name:
            return "сертификат выдан для другого имени сервера";
        case FailureCode::certificate_expired:
            return "срок действия сертификата сервера истёк";
        case FailureCode::certificate_not_yet_valid:
            return "сертификат сервера ещё не вступил в силу";
        case FailureCode::tls_failed:
            return "не удалось установить защищённое соединение";
        case FailureCode::name_not_found:
            return "имя сервера не найдено";
        case FailureCode::connection_refused:
            return "сервер отклонил подключение";
        case FailureCode::unreachable:
            return "сервер недоступен из этой сети";
        // The time-out texts differ by stage: here the connect went unanswered, `no_answer` speaks
        // of no reply by the end of the phase, `receive_timed_out` and `send_timed_out` of data
        // that stopped flowing.
        case FailureCode::connect_timed_out:
            return "сервер не ответил на подключение";
        case FailureCode::connection_reset:
            return "соединение разорвано";
        case FailureCode::no_answer:
            return "сервер не ответил до конца фазы";
        case FailureCode::receive_timed_out:
            return "сервер перестал присылать данные";
        case FailureCode::server_closed:
            return "сервер закрыл соединение";
        case FailureCode::malformed_answer:
            return "сервер прислал неверный ответ";
        case FailureCode::http_error:
            // A status of 0, the field's default, leaves the number out; 503 ends the sentence
            // with "HTTP 503".
            return f.status > 0 ? "сервер ответил ошибкой HTTP " + std::to_string(f.status) : "сервер ответил ошибкой";
        case FailureCode::too_many_redirects:
            return "слишком много перенаправлений";
        case FailureCode::bad_redirect:
            return "перенаправление на неверный адрес";
        case FailureCode::send_failed:
            return "не удалось отправить данные";
        case FailureCode::send_timed_out:
            return "сервер перестал принимать данные";
        case FailureCode::interrupted:
            return "замер прерван";
        case FailureCode::other:
            return "непредвиденная ошибка";
    }
    return "непредвиденная ошибка";
}

}  // namespace nimbrel::engine
