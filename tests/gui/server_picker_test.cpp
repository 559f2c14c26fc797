// The server picker in the real window: the menu over a list of 200 servers, searching, latencies arriving while
// it is open, a manual pick that the next measurement uses, and the latency scan's rules.
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "app_fixture.h"
#include "core/event_queue.h"
#include "labels.h"
#include "scroll_area.h"
#include "server_menu.h"
#include "shell.h"
#include "test_support.h"
#include "theme_manager.h"

namespace nimbrel::app {
namespace {

constexpr int SERVER_COUNT = 200;

// A latency probe the test holds back until it is released, counting its calls and how many run at once.
class HeldProbe {
  public:
    std::optional<double> operator()(const Json& record) {
        const int now = ++in_flight_;
        int seen = most_in_flight_.load();
        while (now > seen && !most_in_flight_.compare_exchange_weak(seen, now)) {
        }
        ++calls_;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [this] { return released_; });
        }
        --in_flight_;
        return latency_of(record);
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }
    // Server N of the list answers in 5 + N / 2 ms; a server outside it (the dev service's own) in 3 ms.
    static std::optional<double> latency_of(const Json& record) {
        const std::string base = record.value("server", "");
        const auto at = base.rfind("/s");
        if (at == std::string::npos) return 3.0;
        return 5.0 + std::stoi(base.substr(at + 2)) / 2.0;
    }
    int calls() const { return calls_.load(); }
    int in_flight() const { return in_flight_.load(); }
    int most_in_flight() const { return most_in_flight_.load(); }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::atomic<int> calls_{0}, in_flight_{0}, most_in_flight_{0};
};

class ServerPickerTest : public AgentAppTest {
  protected:
    void TearDown() override {
        // A probe still held would keep a scan thread waiting through the app's teardown.
        if (probe_) probe_->release();
        AgentAppTest::TearDown();
        service_->clear_faults();
    }

    // 200 servers on the dev service's measurement port, each under its own path "/sN". Server 0's sponsor
    // already stands in its name; server 137 is the one a user looks for by city.
    void serve_many_servers() {
        Json list = Json::array();
        for (int i = 0; i < SERVER_COUNT; ++i) {
            std::string name = "Узел " + std::to_string(i);
            std::string sponsor = "Провайдер " + std::to_string(i);
            if (i == 0) name = "Узел 0 Альфа", sponsor = "альфа";
            if (i == 137) name = "Новосибирск", sponsor = "СибТелеком";
            list.push_back({{"id", 1000 + i},
                            {"name", name},
                            {"server_url", service_->measure_url() + "/s" + std::to_string(i)},
                            {"sponsor_name", sponsor}});
        }
        ASSERT_GT(service_->set_fault({{"endpoint", "/api/mobile/servers"}, {"body_json", {{"servers", list}}}}), 0);
    }

    // The app after its start-up step has run, so the shell's own load is the only load of the list.
    AgentApp& start_settled(const std::string& mode = "AGENT") {
        AgentApp& app =
            start_app(mode, std::chrono::seconds(2), {QStringLiteral("nimbrel"), QStringLiteral("--updated")});
        EXPECT_TRUE(wait_for([&] { return note(app, QStringLiteral("Обновление установлено")) != nullptr; }, 10000));
        return app;
    }

    void hold_scans(AgentApp& app) {
        probe_ = std::make_shared<HeldProbe>();
        app.servers->quick_ping = [probe = probe_](const Json& r) { return (*probe)(r); };
    }

    static screens::ServerMenu* menu(AgentApp& app) { return app.servers->_server_panel(); }

    // The field's text as typed, then the key release the menu listens to (the test's key simulation knows no
    // Cyrillic keys).
    static void type(screens::ServerMenu* menu, const QString& text) {
        menu->search->field()->setText(text);
        QTest::keyRelease(menu->search->field(), Qt::Key_End);
    }

    static std::vector<QString> titles(screens::ServerMenu* menu) {
        std::vector<QString> out;
        for (auto* row : menu->rows())
            out.push_back(row->row().title);
        return out;
    }

    static const screens::ServerMenuRow* row_titled(screens::ServerMenu* menu, const QString& title) {
        for (auto* row : menu->rows())
            if (row->row().title == title) return &row->row();
        return nullptr;
    }

    std::shared_ptr<HeldProbe> probe_;
};

TEST_F(ServerPickerTest, MenuListsAndSearchesServersAndRedrawsWhenLatenciesArrive) {
    serve_many_servers();
    AgentApp& app = start_settled();
    hold_scans(app);
    sign_in_and_wait(app);
    ASSERT_EQ(app.servers->size(), static_cast<size_t>(SERVER_COUNT));
    EXPECT_EQ(app.test_page()->lbl_sponsor->text(), QStringLiteral("Серверов: 200"));
    // Six probes wait at once and no more: the scan's pool is bounded.
    ASSERT_TRUE(wait_for([&] { return probe_->in_flight() == 6; }));
    EXPECT_TRUE(app.servers->_ping_scanning.load());

    app.test_page()->btn_server->invoke();
    screens::ServerMenu* m = menu(app);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(app.shell()->popup_count(), 1u);
    EXPECT_TRUE(m->search->field()->hasFocus());
    EXPECT_GE(m->width(), screens::ServerMenu::MIN_WIDTH);
    EXPECT_LE(m->height(), screens::ServerMenu::MAX_HEIGHT);
    const QPoint button = app.test_page()->btn_server->mapTo(&app, QPoint(0, 0));
    EXPECT_EQ(m->x(), button.x());
    EXPECT_EQ(m->y(), button.y() + app.test_page()->btn_server->height() + 6);

    // The automatic row first, then 120 of the 200 servers.
    std::vector<screens::ServerMenuRowWidget*> rows = m->rows();
    ASSERT_EQ(rows.size(), 121u);
    EXPECT_EQ(rows[0]->row().title, QStringLiteral("Автоматический выбор"));
    EXPECT_EQ(rows[0]->row().subtitle, QStringLiteral("по минимальной задержке"));
    EXPECT_FALSE(rows[0]->row().index.has_value());
    EXPECT_TRUE(rows[0]->row().active);
    EXPECT_EQ(rows[0]->title_color(), app.p().accent);
    EXPECT_EQ(rows[1]->row().title, QStringLiteral("Узел 0 Альфа"));
    EXPECT_EQ(rows[120]->row().title, QStringLiteral("Узел 119"));
    EXPECT_EQ(rows[1]->row().latency, QStringLiteral("—"));
    EXPECT_EQ(rows[1]->row().latency_key, "muted");

    // Hovering a row lights it; the whole row shows the hand.
    ui::testing::send_enter(rows[2]);
    EXPECT_EQ(rows[2]->background(), app.p().surface3);
    ui::testing::send_leave(rows[2]);
    EXPECT_EQ(rows[2]->background(), app.p().surface);
    EXPECT_EQ(rows[2]->cursor().shape(), Qt::PointingHandCursor);

    // The wheel over the menu scrolls its list, not the page beneath.
    QScrollArea* canvas = m->list->canvas();
    ASSERT_TRUE(wait_for([&] { return canvas->verticalScrollBar()->maximum() > 0; }, 10000));
    const int page_before = app.shell()->_page_canvas_by_key.at("test")->canvas()->verticalScrollBar()->value();
    ASSERT_TRUE(app.shell()->_on_wheel(canvas->mapToGlobal(canvas->rect().center()), -240));
    EXPECT_GT(canvas->verticalScrollBar()->value(), 0);
    EXPECT_EQ(app.shell()->_page_canvas_by_key.at("test")->canvas()->verticalScrollBar()->value(), page_before);

    // Case-insensitive, on the name, the sponsor and the base address; any text hides the automatic row.
    const struct {
        const char* text;
        std::vector<QString> titles;
    } searches[] = {
        {"НОВОСИБ", {QStringLiteral("Новосибирск")}},
        {"сибтелеком", {QStringLiteral("Новосибирск")}},
        {"/s42", {QStringLiteral("Узел 42")}},
        {"  АЛЬФА ", {QStringLiteral("Узел 0 Альфа")}},
        {"нет такого", {}},
    };
    for (const auto& s : searches) {
        SCOPED_TRACE(s.text);
        type(m, QString::fromUtf8(s.text));
        EXPECT_EQ(titles(m), s.titles);
        EXPECT_EQ(m->no_match() != nullptr, s.titles.empty());
    }
    EXPECT_EQ(m->no_match()->text(), QStringLiteral("Ничего не найдено"));

    // Latencies arrive while the menu is open with a search text: the list is drawn again, still filtered.
    type(m, QStringLiteral("узел 1"));
    ASSERT_EQ(m->rows().size(), 110u);  // 1, 10–19, 100–199 but 137, which goes by its city
    probe_->release();
    ASSERT_TRUE(wait_for([&] { return app.servers->auto_server.has_value(); }));
    app.poll_ui();
    EXPECT_EQ(menu(app), m);
    EXPECT_EQ(m->search_text(), QStringLiteral("узел 1"));
    ASSERT_EQ(m->rows().size(), 110u);
    const struct {
        const char* title;
        const char* latency;
        const char* key;
    } shown[] = {
        {"Узел 1", "6 мс", "success"},      // 5.5, half to even
        {"Узел 149", "80 мс", "success"},   // 79.5: below 80 before rounding
        {"Узел 150", "80 мс", "warning"},   // 80.0
        {"Узел 199", "104 мс", "warning"},  // 104.5, half to even
    };
    for (const auto& s : shown) {
        const screens::ServerMenuRow* row = row_titled(m, QString::fromUtf8(s.title));
        ASSERT_NE(row, nullptr) << s.title;
        EXPECT_EQ(row->latency, QString::fromUtf8(s.latency)) << s.title;
        EXPECT_EQ(row->latency_key, s.key) << s.title;
    }

    // Every server was probed once, and a known latency is never probed again.
    EXPECT_EQ(probe_->calls(), SERVER_COUNT);
    EXPECT_EQ(probe_->most_in_flight(), 6);
    app.servers->_scan_server_pings();
    EXPECT_FALSE(app.servers->_ping_scanning.load());
    EXPECT_EQ(probe_->calls(), SERVER_COUNT);

    // The sponsor already stands in the automatic server's name, so no parentheses.
    EXPECT_EQ(app.test_page()->btn_server->text(), QStringLiteral("Авто: Узел 0 Альфа — 5 мс"));
    EXPECT_EQ(app.test_page()->lbl_server_hint->text(),
              QStringLiteral("Сервер выбран автоматически по минимальной задержке."));
    type(m, QString());
    EXPECT_EQ(m->rows().front()->row().latency, QStringLiteral("5 мс"));
}

TEST_F(ServerPickerTest, ManualPickIsMeasuredAndSurvivesRebuild) {
    serve_many_servers();
    AgentApp& app = start_settled();
    hold_scans(app);
    probe_->release();
    sign_in_and_wait(app);
    ASSERT_TRUE(wait_for([&] { return app.servers->auto_server.has_value(); }));

    // The server button opens the menu and, pressed again, closes it.
    QTest::mouseClick(app.test_page()->btn_server, Qt::LeftButton);
    ASSERT_NE(menu(app), nullptr);
    QTest::mouseClick(app.test_page()->btn_server, Qt::LeftButton);
    EXPECT_EQ(menu(app), nullptr);
    EXPECT_EQ(app.shell()->popup_count(), 0u);

    app.test_page()->btn_server->invoke();
    type(menu(app), QStringLiteral("узел 137"));
    ASSERT_TRUE(menu(app)->rows().empty());  // server 137 goes by its city's name
    type(menu(app), QStringLiteral("новосибирск"));
    ASSERT_EQ(menu(app)->rows().size(), 1u);
    QTest::mouseClick(menu(app)->rows().front(), Qt::LeftButton);
    EXPECT_EQ(menu(app), nullptr);
    ASSERT_TRUE(app.servers->selected_server_attr.has_value());
    EXPECT_EQ(app.servers->selected_server_attr->value("id", 0), 1137);
    EXPECT_EQ(app.test_page()->btn_server->text(), QStringLiteral("Новосибирск"));
    EXPECT_EQ(app.test_page()->lbl_server_hint->text(), QStringLiteral("Выбран вручную: СибТелеком — 74 мс"));

    // The menu marks the choice, and the automatic row is no longer the active one.
    app.test_page()->btn_server->invoke();
    EXPECT_FALSE(menu(app)->rows().front()->row().active);
    type(menu(app), QStringLiteral("новосибирск"));
    EXPECT_TRUE(menu(app)->rows().front()->row().active);
    // A press inside the panel keeps it open, a press outside closes it.
    QTest::mouseClick(menu(app)->search->field(), Qt::LeftButton);
    ASSERT_NE(menu(app), nullptr);
    QTest::mouseClick(app.shell()->side_user, Qt::LeftButton);
    EXPECT_EQ(menu(app), nullptr);

    // A rebuilt shell shows the same choice.
    app.show_shell();
    ASSERT_NE(app.test_page(), nullptr);
    EXPECT_EQ(app.test_page()->btn_server->text(), QStringLiteral("Новосибирск"));

    ASSERT_TRUE(service_->clear_journal());
    app.test_page()->btn_start->invoke();
    ASSERT_TRUE(app.gate.is_testing.load());
    ASSERT_TRUE(wait_for([&] { return idle(app); }));
    EXPECT_TRUE(status(app).contains(QStringLiteral("↓"))) << status(app).toStdString();
    const Json downloads = service_->journal("/s");
    std::set<std::string> paths;
    for (const auto& e : downloads)
        if (e.value("path", "").ends_with("garbage.php")) paths.insert(e.value("path", ""));
    EXPECT_EQ(paths, std::set<std::string>{"/s137/garbage.php"});

    // Back to the automatic choice through its row.
    app.test_page()->btn_server->invoke();
    QTest::mouseClick(menu(app)->rows().front(), Qt::LeftButton);
    EXPECT_FALSE(app.servers->selected_server_attr.has_value());
    EXPECT_TRUE(app.test_page()->btn_server->text().startsWith(QStringLiteral("Авто: ")));
}

TEST_F(ServerPickerTest, OpeningWithoutListShowsToastAndLoads) {
    ASSERT_GT(service_->set_fault({{"endpoint", "/api/mobile/servers"}, {"body_json", {{"servers", Json::array()}}}}),
              0);
    ASSERT_GT(service_->set_fault({{"endpoint", "/api.php"}, {"body_json", Json::array()}}), 0);
    AgentApp& app = start_settled("CLIENT");
    app.auth_root()->btn_anonymous->invoke();
    ASSERT_TRUE(wait_for([&] {
        return app.test_page()->lbl_server_hint->text() ==
               QStringLiteral("Серверы не найдены. Проверьте подключение к интернету.");
    }));
    ASSERT_TRUE(service_->clear_journal());

    app.test_page()->btn_server->invoke();
    EXPECT_EQ(menu(app), nullptr);
    EXPECT_EQ(app.shell()->popup_count(), 0u);
    const screens::Notification* loading = note(app, QStringLiteral("Серверы загружаются"));
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(loading->message, QStringLiteral("Список появится через пару секунд."));
    EXPECT_EQ(loading->kind, "info");
    EXPECT_EQ(app.test_page()->lbl_server_hint->text(), QStringLiteral("Загрузка списка серверов…"));
    EXPECT_TRUE(wait_for([&] { return service_->journal("/api/mobile/servers").size() == 1; }));
}

TEST_F(ServerPickerTest, ListArrivingDuringMeasurementOrScanIsNotScanned) {
    AgentApp& app = start_settled();
    hold_scans(app);
    probe_->release();
    sign_in_and_wait(app);
    ASSERT_TRUE(wait_for([&] { return app.servers->auto_server.has_value(); }));
    const int probed = probe_->calls();
    ASSERT_GT(probed, 0);
    const auto fresh = [&] {
        Json list = Json::array();
        for (Json r : app.servers->servers()) {
            r["ping"] = -1.0;
            list.push_back(r);
        }
        return list;
    };
    const auto none_known = [&] {
        const auto list = app.servers->servers();
        return std::all_of(list.begin(), list.end(), [](const Json& r) { return r.value("ping", 0.0) < 0; });
    };

    // During a measurement a new list is taken but not scanned, also after the measurement.
    app.test_page()->btn_start->invoke();
    ASSERT_TRUE(app.gate.is_testing.load());
    app.msgs.put(core::ServersEvent{fresh()});
    app.poll_ui();
    EXPECT_FALSE(app.servers->_ping_scanning.load());
    app.test_page()->btn_cancel->invoke();
    ASSERT_TRUE(wait_for([&] { return idle(app); }));
    EXPECT_EQ(probe_->calls(), probed);
    EXPECT_TRUE(none_known());

    // A list that arrives while a scan of an earlier one runs is not scanned; when the running scan ends, the
    // automatic choice comes from the current list, which knows no latency yet.
    hold_scans(app);
    app.msgs.put(core::ServersEvent{fresh()});
    app.poll_ui();
    ASSERT_TRUE(app.servers->_ping_scanning.load());
    ASSERT_TRUE(wait_for([&] { return probe_->calls() == static_cast<int>(app.servers->size()); }));
    app.msgs.put(core::ServersEvent{fresh()});
    app.poll_ui();
    probe_->release();
    ASSERT_TRUE(wait_for([&] {
        app.poll_ui();
        return !app.servers->_ping_scanning.load() && !app.servers->auto_server.has_value();
    }));
    EXPECT_EQ(probe_->calls(), static_cast<int>(app.servers->size()));
    EXPECT_TRUE(none_known());
    EXPECT_EQ(app.test_page()->btn_server->text(), QStringLiteral("Автоматический выбор"));
}

}  // namespace
}  // namespace nimbrel::app
