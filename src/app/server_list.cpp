#include "server_list.h"

#include <QLabel>
#include <QString>
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <future>

#include "aa_button.h"
#include "agent/test_gate.h"
#include "api/api_client.h"
#include "api/text.h"
#include "background_threads.h"
#include "core/config.h"
#include "core/crash_log.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "core/thread_pool.h"
#include "engine/speed_test_engine.h"
#include "labels.h"
#include "test_page.h"
#include "theme_manager.h"

namespace nimbrel::app {

namespace {

std::optional<double> known_ping(const Json& record) {
    auto it = record.find("ping");
    if (it == record.end()) return std::nullopt;
    auto v = core::to_number(*it);
    if (!v || *v < 0) return std::nullopt;
    return v;
}

std::string text_field(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lower(const std::string& s) {
    return QString::fromStdString(s).toLower().toStdString();
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

ServerList::ServerList(ServerListDeps deps) : d_(std::move(deps)) {}

std::vector<Json> ServerList::servers() const {
    std::lock_guard lock(mu_);
    return servers_;
}

bool ServerList::empty() const {
    std::lock_guard lock(mu_);
    return servers_.empty();
}

void ServerList::load_servers_async() {
    if (screens::TestPage* page = d_.page()) {
        page->lbl_server_hint->setText(QStringLiteral("Загрузка списка серверов…"));
        screens::set_label_color(page->lbl_server_hint, d_.tm.palette().muted);
    }
    const std::string key = d_.cfg.get_string("api_key");
    d_.threads.start([this, key] {
        try {
            std::vector<Json> list = d_.api.fetch_servers(key);
            d_.msgs.put(core::ServersEvent{Json(std::move(list))});
        } catch (const std::exception& e) {
            d_.msgs.put(core::ServersErrorEvent{e.what()});
        } catch (...) {
            d_.msgs.put(core::ServersErrorEvent{"unknown failure"});
        }
    });
}

void ServerList::apply_servers(const Json& list) {
    std::vector<Json> records;
    if (list.is_array())
        for (const auto& r : list)
            records.push_back(r);
    const size_t n = records.size();
    {
        std::lock_guard lock(mu_);
        servers_ = records;
    }
    d_.engine.set_servers(records);
    if (screens::TestPage* page = d_.page()) {
        const ui::Palette& p = d_.tm.palette();
        if (n > 0) {
            page->lbl_server_hint->setText(QStringLiteral("Найдено серверов: %1 · измеряем задержку…").arg(n));
            screens::set_label_color(page->lbl_server_hint, p.muted);
        } else {
            page->lbl_server_hint->setText(QStringLiteral("Серверы не найдены. Проверьте подключение к интернету."));
            screens::set_label_color(page->lbl_server_hint, p.warning);
        }
        page->lbl_sponsor->setText(QStringLiteral("Серверов: %1").arg(n));
    }
    if (n > 0) _scan_server_pings();
}

void ServerList::on_servers_error() {
    if (screens::TestPage* page = d_.page()) {
        page->lbl_server_hint->setText(QStringLiteral("Не удалось загрузить серверы."));
        screens::set_label_color(page->lbl_server_hint, d_.tm.palette().warning);
    }
}

void ServerList::_scan_server_pings() {
    // A scan never competes with a measurement for the line.
    if (d_.gate.is_testing.load() || _ping_scanning.load()) return;
    std::vector<Json> candidates;
    {
        std::lock_guard lock(mu_);
        for (const auto& r : servers_)
            if (!known_ping(r)) candidates.push_back(r);
    }
    if (candidates.empty()) return _pick_best_from_known();
    _ping_scanning = true;
    d_.threads.start([this, candidates = std::move(candidates)] {
        try {
            core::ThreadPool pool(std::max<size_t>(1, std::min(SCAN_THREADS, candidates.size())));
            std::vector<std::future<void>> done;
            for (const Json& record : candidates) {
                done.push_back(pool.submit([this, record] {
                    std::optional<double> ms;
                    try {
                        ms = d_.engine.quick_ping(record);
                    } catch (...) {
                        ms.reset();
                    }
                    // Written whole under the list's lock; the records are matched by id, as the list may have
                    // been replaced meanwhile.
                    std::lock_guard lock(mu_);
                    for (auto& r : servers_)
                        if (r.value("id", Json()) == record.value("id", Json()) &&
                            text_field(r, "server") == text_field(record, "server"))
                            r["ping"] = ms ? *ms : -1.0;
                }));
            }
            for (auto& f : done)
                f.get();
        } catch (...) {
            if (d_.crash_log) d_.crash_log->log_error("server_pings", core::describe_current_exception());
        }
        _ping_scanning = false;
        _pick_best_from_known();
    });
}

void ServerList::_pick_best_from_known() {
    std::optional<Json> best;
    double best_ms = 0;
    {
        std::lock_guard lock(mu_);
        for (const auto& r : servers_) {
            auto ms = known_ping(r);
            if (ms && (!best || *ms < best_ms)) best = r, best_ms = *ms;
        }
    }
    d_.msgs.put(core::ServerPingsEvent{best});
}

void ServerList::on_server_pings(const std::optional<Json>& record) {
    auto_server = record;
    if (!selected_server_attr) _update_server_caption();
    // The open server menu is redrawn here once the menu exists.
}

std::string ServerList::latency_tail(const Json& record) {
    auto ms = known_ping(record);
    if (!ms) return {};
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const long rounded = std::lrint(*ms);
    std::fesetround(saved);
    return " — " + std::to_string(rounded) + " мс";
}

std::string ServerList::auto_label(const Json& record) {
    const std::string name = text_field(record, "name");
    const std::string sponsor = api::trim(text_field(record, "sponsor"));
    if (sponsor.empty() || lower(name).find(lower(sponsor)) != std::string::npos) return name;
    return name + " (" + sponsor + ")";
}

void ServerList::_update_server_caption() {
    screens::TestPage* page = d_.page();
    if (!page) return;
    if (!auto_server) {
        page->btn_server->set_text(QStringLiteral("Автоматический выбор"));
        return;
    }
    page->btn_server->set_text(q("Авто: " + auto_label(*auto_server) + latency_tail(*auto_server)));
    page->lbl_server_hint->setText(QStringLiteral("Сервер выбран автоматически по минимальной задержке."));
    screens::set_label_color(page->lbl_server_hint, d_.tm.palette().muted);
}

void ServerList::refresh_page() {
    screens::TestPage* page = d_.page();
    if (!page) return;
    if (selected_server_attr) {
        const Json& r = *selected_server_attr;
        page->btn_server->set_text(q(core::utf8_prefix(text_field(r, "name"), 52)));
        const std::string sponsor = api::trim(text_field(r, "sponsor"));
        page->lbl_server_hint->setText(
            q("Выбран вручную: " + (sponsor.empty() ? core::utf8_prefix(text_field(r, "name"), 52) : sponsor) +
              latency_tail(r)));
        screens::set_label_color(page->lbl_server_hint, d_.tm.palette().muted);
        return;
    }
    _update_server_caption();
}

}  // namespace nimbrel::app
