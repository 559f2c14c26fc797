/*
 * Fetches the account record on a worker thread and shows it on the monitor page in the
 * user-interface thread. The two halves meet only through the message queue: the fetch turns every
 * server answer it gets into either a record event or an error event, and the page is touched by
 * the apply and error reactions alone. Client mode builds its record from the profile and history
 * answers in the layout used for agents, so one routine displays both. Fields absent from a record
 * read as empty text, zero or an empty list, so a partial answer still fills the page.
 */
#include "overview.h"

#include <QLabel>
#include <cmath>

#include "api/api_client.h"
#include "api/text.h"
#include "background_threads.h"
#include "core/config.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "labels.h"
#include "monitor_page.h"
#include "theme_manager.h"

namespace nimbrel::app {

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// A missing key or a non-object yields a reference to one shared null, so lookups can be chained
// without checks. Otherwise the reference points into `object`, which therefore has to outlive it;
// passing a temporary would leave it dangling.
const Json& member(const Json& object, const char* key) {
    static const Json missing;
    if (!object.is_object()) return missing;
    auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

// An absent field and one that does not convert to a number both read as 0.0, so callers cannot
// tell them from a real zero.
double number(const Json& object, const char* key) {
    return core::to_number(member(object, key)).value_or(0.0);
}

// Halves round away from zero: 87.5 is shown as 88.
QString whole(double v) {
    return QString::number(static_cast<long long>(std::llround(v)));
}

std::string error_or(const api::Reply& reply, const char* fallback) {
    std::string error = api::field_text(reply.body, "error");
    return error.empty() ? fallback : error;
}

// Anything but an array becomes the shared empty array. The check matters for counting: the JSON
// library reports size 1 for a plain string, which would show up as one device or one measurement.
const Json& list_of(const Json& record, const char* key) {
    static const Json empty = Json::array();
    const Json& v = member(record, key);
    return v.is_array() ? v : empty;
}

}  // namespace

Overview::Overview(OverviewDeps deps) : d_(std::move(deps)) {}

// Request failures already come back from fetch_overview as error events with their own wording;
// the event passed here is a separate, generic one. The worker uses `this`, so this object must
// outlive it.
void Overview::start_refresh() {
    d_.threads.fetch_then_post(
        d_.msgs, [this] { return fetch_overview(); }, core::OverviewErrorEvent{"Не удалось загрузить данные"});
}

void Overview::refresh_overview() {
    d_.msgs.put(fetch_overview());
}

// Without a stored token no request is made and the user is asked to sign in. Only a 404 leads to
// the profile fallback; other failures are reported with the server's `error` text, or with a
// fixed phrase when there is none.
core::Event Overview::fetch_overview() {
    if (d_.cfg.get_string("jwt").empty())
        return core::OverviewErrorEvent{"Войдите в личный кабинет, чтобы видеть тариф и историю замеров."};
    if (!d_.is_agent) return _refresh_client_overview();
    const api::Reply answer = d_.api.agent_overview();
    if (api::reports_success(answer)) return core::OverviewEvent{answer.body};
    if (answer.status == 404) {
        // An account without the agent overview still shows its profile and plan.
        const api::Reply profile = d_.api.profile();
        if (profile.status != 200) return core::OverviewErrorEvent{error_or(profile, "Нет данных")};
        // The empty list and object keep the common layout: the page then shows "0 / 0" devices,
        // zero averages and no recent rows.
        return core::OverviewEvent{Json{{"user", member(profile.body, "user")},
                                        {"tariff", member(profile.body, "tariff")},
                                        {"agents", Json::array()},
                                        {"recent", Json::array()},
                                        {"stats", Json::object()}}};
    }
    return core::OverviewErrorEvent{error_or(answer, "Не удалось загрузить данные")};
}

// The profile is required and the history is optional: if only the history request fails, the user
// still sees the name and plan, with zero statistics.
core::Event Overview::_refresh_client_overview() {
    const api::Reply profile = d_.api.profile();
    if (profile.status != 200) return core::OverviewErrorEvent{error_or(profile, "Не удалось загрузить данные")};
    return core::OverviewEvent{client_record(profile, d_.api.history(HISTORY_LIMIT, 1))};
}

// The averages are worked out here from the returned items. An item without a figure adds 0 but
// still counts in the divisor: downloads of 100, 50 and a missing one give 150 / 3 = 50.
Json Overview::client_record(const api::Reply& profile, const api::Reply& history) {
    Json items = Json::array();
    if (history.status == 200) items = list_of(history.body, "measurements");
    double dl = 0, ul = 0, ping = 0;
    for (const Json& item : items) {
        dl += number(item, "download");
        ul += number(item, "upload");
        ping += number(item, "ping");
    }
    const double n = static_cast<double>(items.size());
    const auto map_or_empty = [&](const char* key) {
        const Json& v = member(profile.body, key);
        return v.is_object() ? v : Json::object();
    };
    // The n > 0 checks keep an empty history from producing 0 / 0, which is not a number.
    // `total_tests` is the number of items in this answer, not a total reported by the server.
    return Json{{"user", map_or_empty("user")},
                {"tariff", map_or_empty("tariff")},
                {"agents", Json::array()},
                {"recent", items},
                {"stats",
                 {{"avg_download", n > 0 ? dl / n : 0.0},
                  {"avg_upload", n > 0 ? ul / n : 0.0},
                  {"avg_ping", n > 0 ? ping / n : 0.0},
                  {"total_tests", items.size()}}}};
}

// The labels are looked up with at(), which throws on an unknown key, so the page has to register
// every name used here before a record is applied.
void Overview::apply_overview(const Json& record) {
    screens::MonitorPage* page = d_.page();
    if (!page) return;
    const ui::Palette& p = d_.tm.palette();
    auto& labels = page->mon_labels;

    const Json& user = member(record, "user");
    const std::string name = api::field_text(user, "name");
    labels.at("profile")->setText(name.empty() ? d_.display_name() : q(name));
    // The address saved in the settings fills in when the record carries none.
    std::string email = api::field_text(user, "email");
    if (email.empty()) email = d_.cfg.get_string("user_email");
    labels.at("profile_sub")->setText(q(email));

    const Json& tariff = member(record, "tariff");
    if (tariff.is_object() && !tariff.empty()) {
        const std::string plan = api::field_text(tariff, "name");
        labels.at("tariff")->setText(plan.empty() ? QStringLiteral("Базовый") : q(plan));
        // A plan without `days_left` is shown as having no end, while a missing or empty plan
        // object takes the "no data" branch below.
        const std::string days = api::field_text(tariff, "days_left");
        labels.at("tariff_sub")
            ->setText(days.empty() ? QStringLiteral("бессрочно") : QStringLiteral("осталось %1 дн.").arg(q(days)));
    } else {
        labels.at("tariff")->setText(QStringLiteral("—"));
        labels.at("tariff_sub")->setText(QStringLiteral("нет данных"));
    }

    const Json& stats = member(record, "stats");
    const Json& recent = list_of(record, "recent");
    if (d_.is_agent) {
        const Json& agents = list_of(record, "agents");
        size_t online = 0;
        for (const Json& a : agents)
            if (api::field_text(a, "status") == "online") ++online;
        labels.at("devices")->setText(QStringLiteral("%1 / %2").arg(online).arg(agents.size()));
        labels.at("devices_sub")->setText(QStringLiteral("онлайн / всего"));
    } else {
        // A record that gives no total, or a total of 0, falls back to the length of its recent
        // list.
        const double total = number(stats, "total_tests");
        labels.at("devices")->setText(total != 0 ? whole(total) : QString::number(recent.size()));
        labels.at("devices_sub")->setText(QStringLiteral("в истории аккаунта"));
    }

    page->mon_stats.at("avg_dl")->setText(whole(number(stats, "avg_download")));
    page->mon_stats.at("avg_ul")->setText(whole(number(stats, "avg_upload")));
    page->mon_stats.at("avg_ping")->setText(q(core::format_ms(number(stats, "avg_ping"))));
    page->mon_stats.at("total")->setText(whole(number(stats, "total_tests")));

    std::vector<screens::RecentItem> items;
    for (const Json& m : recent) {
        // The list may be longer than the card; the first RECENT_ROWS entries are taken in the
        // order received, with no sorting here.
        if (items.size() == screens::MonitorPage::RECENT_ROWS) break;
        std::string title = api::field_text(m, "provider");
        if (title.empty()) title = api::field_text(m, "city");
        if (title.empty()) title = "Замер";
        items.push_back(
            {q(core::utf8_prefix(api::field_text(m, "date"), 16)), q(title),
             QStringLiteral("↓ %1    ↑ %2")
                 .arg(QString::number(number(m, "download"), 'f', 0), QString::number(number(m, "upload"), 'f', 0)),
             QStringLiteral("ping %1 мс").arg(q(core::format_ms(member(m, "ping"))))});
    }
    page->set_recent(items);
    page->set_status(QStringLiteral("Обновлено ") + q(core::local_time_text("%H:%M")), p.muted);
}

// Only the status line changes, so figures from the last successful refresh stay on the page.
void Overview::on_overview_error(const std::string& message) {
    if (screens::MonitorPage* page = d_.page())
        page->set_status(q(core::utf8_prefix(message, ERROR_CHARS)), d_.tm.palette().muted);
}

}  // namespace nimbrel::app
