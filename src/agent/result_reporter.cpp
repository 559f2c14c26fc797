#include "agent/result_reporter.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <thread>

#include "agent/system_info.h"
#include "api/api_client.h"
#include "api/http_transport.h"
#include "api/secret_mask.h"
#include "api/text.h"
#include "core/config.h"
#include "core/constants.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "core/format.h"

namespace nimbrel::agent {

namespace {

double figure(const Json& result, const char* key) {
    auto it = result.find(key);
    return it == result.end() ? 0.0 : core::to_number(*it).value_or(0.0);
}

double round2(double v) {
    return std::round(v * 100.0) / 100.0;
}

Json field_or(const Json& result, const char* key, Json fallback) {
    auto it = result.find(key);
    return (it == result.end() || it->is_null()) ? fallback : *it;
}

std::string text_of(const Json& v) {
    return v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump());
}

// The answer's `error` text, or "HTTP" and the status.
std::string reply_detail(const api::Reply& reply) {
    auto err = reply.body.find("error");
    return (err != reply.body.end() && err->is_string() && !err->get<std::string>().empty())
               ? err->get<std::string>()
               : "HTTP " + std::to_string(reply.status);
}

// Refusals that concern the credentials rather than the report: another report would meet the same answer.
bool auth_refusal(int status) {
    return status == 401 || status == 403 || status == 409;
}

}  // namespace

std::optional<std::string> canonical_report_string(const Json& result, const std::string& timestamp) {
    double v[4];
    const char* keys[4] = {"dl", "ul", "ping", "jitter"};
    for (int i = 0; i < 4; ++i) {
        auto it = result.find(keys[i]);
        if (it == result.end()) return std::nullopt;
        auto n = core::to_number(*it);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "dl=%.2f:ul=%.2f:ping=%.2f:jitter=%.2f:timestamp=%s", v[0], v[1], v[2], v[3],
                  timestamp.c_str());
    return std::string(buf);
}

std::string hmac_sha256_hex(const std::string& key, const std::string& message) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), md, &len);
    std::string out;
    char hex[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        out += hex;
    }
    return out;
}

ResultReporter::ResultReporter(core::Config& cfg, api::ApiClient& api, core::EventQueue& msgs, LastResult& last_result,
                               bool is_agent, core::CrashLog* crash_log)
    : cfg_(cfg),
      api_(api),
      msgs_(msgs),
      last_result_(last_result),
      is_agent_(is_agent),
      crash_log_(crash_log),
      public_http_(std::make_unique<api::HttpTransport>(ca_bundle_path())) {
    host_name = [] { return report_host_name(); };
    now = [] { return static_cast<int64_t>(core::now_ts()); };
    network_type = [] { return core::detect_network_type(); };
    if (is_agent_) outbox_ = std::make_unique<Outbox>(cfg_.dir() / std::string(OUTBOX_FILE), crash_log_);
}

ResultReporter::~ResultReporter() {
    wait_idle();
}

void ResultReporter::report_result(const Json& result, const std::optional<Json>& command_id, ReportEnd on_end) {
    const uint64_t generation = last_result_.replace(result);
    {
        std::lock_guard lock(idle_mu_);
        ++in_flight_;
    }
    std::thread([this, result, command_id, generation, on_end = std::move(on_end)] {
        try {
            _report_worker(result, command_id, generation, on_end);
        } catch (...) {
            if (crash_log_) crash_log_->log_error("report", core::describe_current_exception());
        }
        std::lock_guard lock(idle_mu_);
        --in_flight_;
        idle_cv_.notify_all();
    }).detach();
}

void ResultReporter::wait_idle() {
    std::unique_lock lock(idle_mu_);
    idle_cv_.wait(lock, [this] { return in_flight_ == 0; });
}

Json ResultReporter::monitoring_payload(const Json& result, const std::optional<Json>& command_id) const {
    const std::string agent_id = cfg_.get_string("agent_id");
    Json ts = field_or(result, "timestamp", 0);
    if (!core::truthy(ts)) ts = now();
    return Json{{"dl", round2(figure(result, "dl"))},
                {"ul", round2(figure(result, "ul"))},
                {"ping", round2(figure(result, "ping"))},
                {"jitter", round2(figure(result, "jitter"))},
                {"server_id", field_or(result, "server_id", nullptr)},
                {"server", text_of(field_or(result, "server", ""))},
                {"timestamp", ts},
                {"version", text_of(field_or(result, "version", std::string(APP_VERSION)))},
                {"agent_id", agent_id},
                {"device_id", agent_id},
                {"hostname", host_name()},
                {"source", "cli"},
                {"command_id", command_id ? *command_id : Json(nullptr)}};
}

std::string ResultReporter::email_mark() const {
    std::string email = api::trim(cfg_.get_string("user_email"));
    for (auto& c : email)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return email.empty() ? "" : "email:" + email;
}

std::string ResultReporter::key_mark() const {
    const std::string key = cfg_.get_string("api_key");
    if (key.empty()) return "";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < 8 && i < len; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", md[i]);
        hex += byte;
    }
    return "key:" + hex;
}

std::string ResultReporter::account_mark() const {
    std::string email = email_mark();
    return email.empty() ? key_mark() : email;
}

Json ResultReporter::history_body(const Json& result) const {
    std::string device = cfg_.get_string("agent_id");
    if (device.empty()) device = cfg_.get_string("device_id");
    return Json{{"dl", round2(figure(result, "dl"))},
                {"ul", round2(figure(result, "ul"))},
                {"ping", round2(figure(result, "ping"))},
                {"jitter", round2(figure(result, "jitter"))},
                {"server_id", field_or(result, "server_id", nullptr)},
                {"device_id", core::utf8_prefix(device, 64)},
                {"device_name", host_name()},
                {"network_type", network_type()},
                {"network_name", core::utf8_prefix(text_of(field_or(result, "server", "")), 100)}};
}

void ResultReporter::_report_worker(const Json& result, const std::optional<Json>& command_id, uint64_t generation,
                                    const ReportEnd& on_end) {
    bool monitoring_saved = false;
    bool history_saved = false;
    bool monitoring_queued = false;
    std::string detail;

    if (is_agent_) {
        const Json payload = monitoring_payload(result, command_id);
        // Queued on disk before the first sending, a missing agent token included: its time-outs and a re-bind
        // can take minutes, and a quit, a log-off or a service stop meanwhile must not lose the report.
        std::optional<Outbox::Queued> queued;
        if (outbox_) queued = outbox_->append_claimed(payload, account_mark());
        const api::Reply reply = send_monitoring(payload);
        monitoring_saved = reply.status == 200;
        // Kept unless the service refused the report itself; a refused credential whose re-binding failed (no
        // answer, say) may pass too. Without an agent token after re-binding, waiting will not bring one.
        const bool keep =
            !monitoring_saved && !report_refused_for_good(reply.status) && !cfg_.get_string("agent_token").empty();
        if (queued && keep) {
            outbox_->release(queued->seq);
        } else if (queued) {
            outbox_->remove(queued->seq);
        }
        if (!monitoring_saved) {
            detail = reply_detail(reply);
            // Only a report that is on disk is waiting; one held in memory alone is lost with the process.
            monitoring_queued = queued && keep && queued->saved;
            if (queued && keep)
                log_line("outbox: queued the report measured at " + payload["timestamp"].dump() + " (" + detail +
                         "), " + std::to_string(outbox_->size()) + " waiting" +
                         (queued->saved ? "" : ", not saved to disk"));
            _report_legacy(result);
        }
    }

    const bool signed_in = !cfg_.get_string("jwt").empty();
    if (signed_in) {
        api::Reply reply = api_.save_measurement(history_body(result));
        if (reply.status == 200) {
            history_saved = true;
            auto id = reply.body.find("measurement_id");
            if (id != reply.body.end()) last_result_.set_field(generation, "measurement_id", *id);
        }
    }

    if (command_id) {
        Json outcome{{"dl", field_or(result, "dl", nullptr)}, {"ul", field_or(result, "ul", nullptr)}};
        api_.agent_command_status(*command_id, (monitoring_saved || history_saved) ? "completed" : "failed",
                                  detail.empty() ? std::nullopt : std::optional<std::string>(detail), outcome);
    }
    // Before the status is told, so whoever hears of the report's end finds it marked.
    if (on_end)
        on_end(is_agent_ ? std::optional(monitoring_saved) : std::nullopt,
               signed_in ? std::optional(history_saved) : std::nullopt);
    msgs_.put(
        core::ReportStatusEvent{monitoring_saved, history_saved, detail, monitoring_queued, is_agent_ || signed_in});
}

void ResultReporter::log_line(const std::string& line) const {
    if (log) log(line);
}

api::Reply ResultReporter::send_monitoring(const Json& payload) {
    api::Reply reply = api_.agent_report_result(payload);
    if ((reply.status == 0 || auth_refusal(reply.status)) && _rebind_agent()) reply = api_.agent_report_result(payload);
    return reply;
}

size_t ResultReporter::send_outbox(size_t max) {
    if (!outbox_) return 0;
    std::unique_lock sending(outbox_send_mu_, std::try_to_lock);
    if (!sending) return 0;
    size_t sent = 0;
    uint64_t holding = 0;  // the entry claimed and not yet settled, released should the round fail
    try {
        const std::string agent_id = cfg_.get_string("agent_id");
        // The account is known by its address and by its API key digest, whichever the device has now: an entry
        // marked by the key before a sign-in by address (or the other way round) is still this account's.
        const std::string by_email = email_mark();
        const std::string by_key = key_mark();
        size_t foreign = 0;
        for (auto entry : outbox_->oldest(max)) {
            // Another process sharing the file (the window agent, the headless one) may have taken it since.
            if (!outbox_->claim(entry.seq)) continue;
            holding = entry.seq;
            const std::string when = entry.payload.value("timestamp", Json(nullptr)).dump();
            const bool same_agent = entry.payload.value("agent_id", Json(nullptr)) == Json(agent_id);
            // A re-binding may bring a new agent id, or none: a report of the same account is still this
            // device's. Only one measured for another account (a logout, then another sign-in) must not reach
            // this one; an entry of no known account keeps the agent-id rule.
            const bool same_account = !entry.account.empty() && (entry.account == by_email || entry.account == by_key);
            // Foreign only when the entry's mark can be compared: one of the same kind is known here.
            const bool comparable = (entry.account.starts_with("email:") && !by_email.empty()) ||
                                    (entry.account.starts_with("key:") && !by_key.empty());
            const bool foreign_account = !same_account && comparable;
            if (foreign_account || (!same_account && !same_agent && !(entry.account.empty() && agent_id.empty()))) {
                outbox_->drop(entry.seq, "measured for another account");
                ++foreign;
                continue;
            }
            if (!same_agent && !agent_id.empty()) entry.payload["agent_id"] = entry.payload["device_id"] = agent_id;
            const api::Reply reply = send_monitoring(entry.payload);
            holding = 0;  // settled below, one way or another
            if (reply.status == 200) {
                outbox_->remove(entry.seq);
                ++sent;
                log_line("outbox: sent the report measured at " + when + ", " + std::to_string(outbox_->size()) +
                         " waiting");
            } else if (report_refused_for_good(reply.status)) {
                // The service refuses this report itself; keeping it would hold back every later one.
                std::string why = reply_detail(reply);
                if (!why.starts_with("HTTP ")) why = "HTTP " + std::to_string(reply.status) + ": " + why;
                outbox_->drop(entry.seq, "refused: " + why);
                log_line("outbox: dropped the report measured at " + when + " for good (" + why + ")");
            } else {
                // No answer, a missing endpoint, a time-out, a refused credential or an unexpected status is no
                // verdict on the report: it stays first in line.
                std::string why = reply_detail(reply);
                if (!why.starts_with("HTTP ")) why = "HTTP " + std::to_string(reply.status) + ": " + why;
                outbox_->release(entry.seq);
                log_line("outbox: sending stopped, the report measured at " + when + " is kept for a later try (" +
                         why + (report_may_pass(reply.status) || auth_refusal(reply.status) ? "" : ", unexpected") +
                         "), " + std::to_string(outbox_->size()) + " waiting");
                break;
            }
        }
        if (foreign)
            log_line("outbox: dropped " + std::to_string(foreign) + " report" + (foreign == 1 ? "" : "s") +
                     " measured for another account");
    } catch (...) {
        if (crash_log_) crash_log_->log_error("outbox", core::describe_current_exception());
        if (holding) outbox_->release(holding);
    }
    return sent;
}

bool ResultReporter::_rebind_agent() {
    try {
        const std::string host = host_name();
        const std::string os = core::os_caption();
        if (!cfg_.get_string("jwt").empty()) {
            if (api_.agent_register(host, os, std::string(APP_VERSION)).first) return true;
        }
        const std::string key = cfg_.get_string("api_key");
        if (!key.empty()) return api_.register_with_key(key, host, os, std::string(APP_VERSION)).first;
        return false;
    } catch (...) {
        if (crash_log_) crash_log_->log_error("rebind", core::describe_current_exception());
        return false;
    }
}

void ResultReporter::_report_legacy(const Json& result) {
    const std::string key = cfg_.get_string("api_key");
    if (key.empty()) return;
    const std::string ts = std::to_string(now());
    auto canonical = canonical_report_string(result, ts);
    if (!canonical) {
        if (crash_log_) crash_log_->log_error("legacy_report", "result lacks dl, ul, ping or jitter\n");
        return;
    }
    Json body = result;
    body["timestamp"] = ts;
    api::HttpRequest req;
    req.method = "POST";
    req.url = PUBLIC_API() + "?action=submit-result";
    req.headers = {{"X-API-KEY", key},
                   {"X-SIGNATURE", hmac_sha256_hex(key, *canonical)},
                   {"User-Agent", std::string(USER_AGENT)},
                   {"Content-Type", "application/json"}};
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.timeout = legacy_timeout;
    // Bounded like every call of the API client: this thread holds the history save and the command status.
    req.deadline = api::DEFAULT_DEADLINE_FACTOR * legacy_timeout;
    api::HttpResponse r = public_http_->perform(req);
    if (!r.ok && crash_log_) {
        // Transport texts can quote the request; the key must never reach the log.
        crash_log_->log_error("legacy_report", api::mask_secrets(r.error, {key}) + "\n");
    }
}

}  // namespace nimbrel::agent
