/*
 * Keeps the list of measurement servers, finds the quickest one and runs the menu for choosing by
 * hand. A fetched list becomes a ServerSet that is published whole under a mutex; later only its
 * latencies change, through atomics, so readers work from a shared pointer without holding the
 * lock. Applying a non-empty list starts a latency scan on worker threads, whose best server
 * returns through the message queue and becomes the automatic choice. A manual choice takes
 * precedence over it until the user goes back to automatic. Labels and the menu are changed in the
 * interface thread, never by the scan.
 */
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
#include "shell.h"
#include "test_page.h"
#include "theme_manager.h"

namespace nimbrel::app {

namespace {

// Latencies are stored as plain doubles with -1.0 for "not measured", and this is where that mark
// becomes an empty optional. Zero counts as known.
std::optional<double> known(double ms) {
    return ms >= 0 ? std::optional<double>(ms) : std::nullopt;
}

std::optional<double> known_ping(const Json& record) {
    auto it = record.find("ping");
    if (it == record.end()) return std::nullopt;
    auto v = core::to_number(*it);
    return v ? known(*v) : std::nullopt;
}

std::string text_field(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Goes through QString because lowering single bytes would leave Cyrillic letters in UTF-8
// unchanged.
std::string lower(const std::string& s) {
    return QString::fromStdString(s).toLower().toStdString();
}

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// "%d мс" and its colour for a known latency, "—" for an unknown one.
void set_latency(screens::ServerMenuRow& row, std::optional<double> ms) {
    if (!ms) {
        row.latency = QStringLiteral("—");
        row.latency_key = "muted";
        return;
    }
    row.latency = QStringLiteral("%1 мс").arg(ServerList::round_ms(*ms));
    // The colour follows the exact value, not the rounded text: 79.6 is shown as 80 but still
    // counts as below 80.
    row.latency_key = *ms < 80 ? "success" : "warning";
}

}  // namespace

// Returns a copy with the latest latency in `ping`, replacing whatever the server list had sent.
// An unmeasured server gets -1.0, which known_ping reads as unknown. `i` must be a valid index.
Json ServerList::ServerSet::record(size_t i) const {
    Json r = records[i];
    r["ping"] = ping[i].load();
    return r;
}

ServerList::ServerList(ServerListDeps deps) : d_(std::move(deps)) {
    // The scan probes through this member and copies it when it starts, so replacing it affects
    // later scans, not a running one.
    quick_ping = [this](const Json& record) { return d_.engine.quick_ping(record); };
}

ServerList::~ServerList() = default;

// The lock covers only the copying of the pointer; the copy keeps the set alive after a new list
// replaces it. Two calls may return different sets, so an operation that uses indices should call
// this once and keep the result.
std::shared_ptr<const ServerList::ServerSet> ServerList::current() const {
    std::lock_guard lock(mu_);
    return set_;
}

std::vector<Json> ServerList::servers() const {
    std::vector<Json> out;
    if (auto set = current())
        for (size_t i = 0; i < set->records.size(); ++i)
            out.push_back(set->record(i));
    return out;
}

size_t ServerList::size() const {
    auto set = current();
    return set ? set->records.size() : 0;
}

void ServerList::load_servers_async() {
    if (screens::TestPage* page = d_.page()) {
        page->lbl_server_hint->setText(QStringLiteral("Загрузка списка серверов…"));
        screens::set_label_color(page->lbl_server_hint, d_.tm.palette().muted);
    }
    // Read here and passed by value, so the worker does not touch the settings.
    const std::string key = d_.cfg.get_string("api_key");
    d_.threads.fetch_then_post(
        d_.msgs, [this, key] { return core::ServersEvent{Json(d_.api.fetch_servers(key))}; },
        core::ServersErrorEvent{"the server list could not be fetched"});
}

// Entries that are not objects are dropped, so indices used elsewhere count positions in
// `records`, not in the received list.
void ServerList::apply_servers(const Json& list) {
    auto set = std::make_shared<ServerSet>();
    if (list.is_array())
        for (const auto& r : list)
            if (r.is_object()) set->records.push_back(r);
    const size_t n = set->records.size();
    // Atomics can be neither copied nor moved, which rules out a growing vector; the array is
    // allocated once at its final size.
    set->ping = std::make_unique<std::atomic<double>[]>(n);
    set->search.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const Json& r = set->records[i];
        // A latency sent with the list counts as measured, and the scan will skip that server. The
        // others start at -1.0.
        set->ping[i] = known_ping(r).value_or(-1.0);
        // Lowercased once here, so a key press in the menu costs only a substring search per
        // server.
        set->search.push_back(
            q(text_field(r, "name") + " " + text_field(r, "sponsor") + " " + text_field(r, "server")).toLower());
    }
    {
        // Published only after all three parts are filled: readers index `ping` and `search` by
        // positions in `records` and would otherwise run past their ends.
        std::lock_guard lock(mu_);
        set_ = set;
    }
    d_.engine.set_servers(set->records);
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
    // A scan never competes with a measurement for the line, and one scan at a time is enough.
    if (d_.gate.is_testing.load() || _ping_scanning.load()) return;
    std::shared_ptr<const ServerSet> set = current();
    // With nothing to measure, the choice is still made and posted, so the automatic server gets
    // updated.
    if (!set) return _pick_best_from_known();
    std::vector<size_t> candidates;
    for (size_t i = 0; i < set->records.size(); ++i)
        if (!known(set->ping[i].load())) candidates.push_back(i);
    if (candidates.empty()) return _pick_best_from_known();
    // Raised before the thread starts, so a second call arriving in between does not begin another
    // scan.
    _ping_scanning = true;
    // The scan keeps its own list: latencies of a list replaced meanwhile never reach the new one.
    d_.threads.start([this, set, candidates = std::move(candidates), probe = quick_ping] {
        try {
            // No more threads than servers to probe: three candidates get at most three. The lower
            // bound keeps the pool from being created with none.
            core::ThreadPool pool(std::max<size_t>(1, std::min(SCAN_THREADS, candidates.size())));
            std::vector<std::future<void>> done;
            done.reserve(candidates.size());
            for (size_t i : candidates) {
                // `probe` belongs to the enclosing function, which waits for the futures below
                // before leaving, so the reference stays valid. The set is held by its own shared
                // pointer.
                done.push_back(pool.submit([set, i, &probe] {
                    std::optional<double> ms;
                    // Caught for each server: a probe that throws marks just that server as
                    // unknown. Left to escape, the exception would come out of get() below and end
                    // the wait for the rest.
                    try {
                        ms = probe(set->records[i]);
                    } catch (...) {
                        ms.reset();
                    }
                    set->ping[i] = ms ? *ms : -1.0;
                }));
            }
            for (auto& f : done)
                f.get();
        } catch (...) {
            if (d_.crash_log) d_.crash_log->log_error("server_pings", core::describe_current_exception());
        }
        // Reached after a failure too; if the flag stayed up, no later scan could start. Latencies
        // gathered before the failure still take part in the choice.
        _ping_scanning = false;
        _pick_best_from_known();
    });
}

// Looks at the current set, not the scanned one, so a list replaced during the scan is judged by
// its own latencies. The strict comparison keeps the first of equals: 30, 12, 12 picks the second
// server. It runs on the scan's thread or the caller's, hence the event in place of a direct
// update.
void ServerList::_pick_best_from_known() {
    std::optional<Json> best;
    if (auto set = current()) {
        std::optional<size_t> best_i;
        double best_ms = 0;
        for (size_t i = 0; i < set->records.size(); ++i) {
            auto ms = known(set->ping[i].load());
            if (ms && (!best_i || *ms < best_ms)) best_i = i, best_ms = *ms;
        }
        if (best_i) {
            best = set->records[*best_i];
            (*best)["ping"] = best_ms;
        }
    }
    // Posted even when no latency is known; the empty value then clears the automatic server.
    d_.msgs.put(core::ServerPingsEvent{best});
}

void ServerList::on_server_pings(const std::optional<Json>& record) {
    auto_server = record;
    // A manual choice keeps its caption; the new automatic server is only remembered.
    if (!selected_server_attr) _update_server_caption();
    if (panel_) {
        try {
            panel_->render(panel_->search_text());
        } catch (...) {
            // A failed redraw leaves the menu as it was; the next latency or key press draws it again.
        }
    }
}

// Halves go to the even neighbour: 12.5 gives 12 and 13.5 gives 14. lrint follows the thread's
// current rounding mode, so the mode is set for the call and then put back for other code.
long ServerList::round_ms(double ms) {
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const long rounded = std::lrint(ms);
    std::fesetround(saved);
    return rounded;
}

std::string ServerList::latency_tail(const Json& record) {
    auto ms = known_ping(record);
    if (!ms) return {};
    return " — " + std::to_string(round_ms(*ms)) + " мс";
}

// The sponsor is added only if the name does not already contain it, ignoring case: "North Net"
// with sponsor "net" stays as it is, while "North" with sponsor "Net" becomes "North (Net)".
std::string ServerList::auto_label(const Json& record) {
    const std::string name = text_field(record, "name");
    const std::string sponsor = api::trim(text_field(record, "sponsor"));
    if (sponsor.empty() || lower(name).find(lower(sponsor)) != std::string::npos) return name;
    return name + " (" + sponsor + ")";
}

void ServerList::_update_server_caption() {
    screens::TestPage* page = d_.page();
    if (!page) return;
    // The hint below the button is left alone here, as it may still be showing the progress or
    // failure of loading.
    if (!auto_server) {
        page->btn_server->set_text(QStringLiteral("Автоматический выбор"));
        return;
    }
    page->btn_server->set_text(q("Авто: " + auto_label(*auto_server) + latency_tail(*auto_server)));
    page->lbl_server_hint->setText(QStringLiteral("Сервер выбран автоматически по минимальной задержке."));
    screens::set_label_color(page->lbl_server_hint, d_.tm.palette().muted);
}

// The choice is stored before the page is looked up, so it holds even without a page and
// refresh_page can show it later. An empty record means a return to automatic choice.
void ServerList::_pick_server(const std::optional<Json>& record) {
    selected_server_attr = record;
    if (!record) return _update_server_caption();
    screens::TestPage* page = d_.page();
    if (!page) return;
    const std::string name = core::utf8_prefix(text_field(*record, "name"), 52);
    page->btn_server->set_text(q(name));
    const std::string sponsor = api::trim(text_field(*record, "sponsor"));
    page->lbl_server_hint->setText(q("Выбран вручную: " + (sponsor.empty() ? name : sponsor) + latency_tail(*record)));
    screens::set_label_color(page->lbl_server_hint, d_.tm.palette().muted);
}

void ServerList::refresh_page() {
    if (selected_server_attr)
        _pick_server(selected_server_attr);
    else
        _update_server_caption();
}

// ---- the menu ----

screens::ServerMenuRow ServerList::auto_row() const {
    screens::ServerMenuRow row;
    row.title = QStringLiteral("Автоматический выбор");
    row.subtitle = QStringLiteral("по минимальной задержке");
    row.active = !selected_server_attr;
    std::optional<double> ms = auto_server ? known_ping(*auto_server) : std::nullopt;
    // The automatic server's 0 means it was never measured.
    if (ms && *ms == 0) ms.reset();
    set_latency(row, ms);
    return row;
}

screens::ServerMenuRow ServerList::server_row(const ServerSet& set, size_t i, const std::optional<Json>& chosen) {
    const Json& r = set.records[i];
    screens::ServerMenuRow row;
    row.index = i;
    const std::string name = text_field(r, "name");
    row.title = q(name.empty() ? "Сервер" : core::utf8_prefix(name, 40));
    row.subtitle = q(core::utf8_prefix(text_field(r, "sponsor"), 24));
    // Compared by id, because the chosen record is a copy: the row stays marked after a reload as
    // long as its id is the same.
    row.active = chosen && api::field_text(*chosen, "id") == api::field_text(r, "id");
    set_latency(row, known(set.ping[i].load()));
    return row;
}

std::vector<screens::ServerMenuRow> ServerList::menu_rows(const QString& search_text) const {
    return rows_of(current(), search_text);
}

// The automatic row appears only when the search is blank, and it does not count towards
// MENU_ROWS, so a blank search can give MENU_ROWS + 1 rows. Each server row keeps its index in the
// set, since its position on screen changes with the search.
std::vector<screens::ServerMenuRow> ServerList::rows_of(const std::shared_ptr<const ServerSet>& set,
                                                        const QString& search_text) const {
    std::vector<screens::ServerMenuRow> rows;
    const QString term = search_text.trimmed().toLower();
    if (term.isEmpty()) rows.push_back(auto_row());
    if (!set) return rows;
    size_t shown = 0;
    for (size_t i = 0; i < set->records.size() && shown < MENU_ROWS; ++i) {
        if (!term.isEmpty() && !set->search[i].contains(term)) continue;
        rows.push_back(server_row(*set, i, selected_server_attr));
        ++shown;
    }
    return rows;
}

void ServerList::open_server_menu() {
    // The same button opens and closes the menu.
    if (panel_) return close_server_menu();
    if (empty()) {
        load_servers_async();
        if (d_.toast)
            d_.toast(QStringLiteral("Серверы загружаются"), QStringLiteral("Список появится через пару секунд."),
                     "info");
        return;
    }
    screens::Shell* shell = d_.shell ? d_.shell() : nullptr;
    if (!shell || !d_.window) return;
    QWidget* window = d_.window;
    // Placement used when the server button is absent or hidden.
    int width = 460, x = 300, y = 200, available = 340;
    screens::TestPage* page = d_.page();
    if (page && page->btn_server && page->btn_server->isVisible()) {
        const QPoint at = page->btn_server->mapTo(window, QPoint(0, 0));
        width = std::max(screens::ServerMenu::MIN_WIDTH, page->btn_server->width());
        x = at.x();
        y = at.y() + page->btn_server->height() + 6;
        // The room below the button less a margin of 30, but at least 220: in a window 700 high, y
        // = 400 leaves 270, while y = 500 leaves 170 and is raised to 220.
        available = std::max(220, window->height() - y - 30);
    }
    const int height = std::min(screens::ServerMenu::MAX_HEIGHT, available);
    // A pressed row belongs to the list it was drawn from, which a new load may have replaced since.
    auto drawn = std::make_shared<std::shared_ptr<const ServerSet>>();
    // Both callbacks share `drawn`: each redraw stores the set it used there, and a press looks up
    // its index in that same set. A press without an index, or with one outside the set, selects
    // the automatic server.
    panel_ = new screens::ServerMenu(window, d_.tm, *shell, QRect(x, y, width, height),
                                     {.rows =
                                          [this, drawn](const QString& text) {
                                              *drawn = current();
                                              return rows_of(*drawn, text);
                                          },
                                      .pick =
                                          [this, drawn](const std::optional<size_t>& index) {
                                              std::optional<Json> record;
                                              if (index && *drawn && *index < (*drawn)->records.size())
                                                  record = (*drawn)->record(*index);
                                              _pick_server(record);
                                              close_server_menu();
                                          }});
    shell->_register_popup(
        panel_, [this] { close_server_menu(); }, page ? page->btn_server : nullptr);
}

void ServerList::close_server_menu() {
    if (!panel_) return;
    screens::ServerMenu* panel = panel_;
    // Cleared before the shell is called, so a close request arriving from there finds no menu and
    // returns at once.
    panel_ = nullptr;
    if (screens::Shell* shell = d_.shell ? d_.shell() : nullptr) {
        shell->_unregister_popup(panel);
        shell->clear_popup_canvases();
    }
    // Deferred: a press on one of the menu's own rows closes it from inside that row's handler.
    panel->hide();
    panel->deleteLater();
}

}  // namespace nimbrel::app
