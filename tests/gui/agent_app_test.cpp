// The real application object against a real dev service, on the offscreen platform: sign-in, measurements,
// stopping, failures, the one-measurement rule and the dispatcher's containment of failures.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSystemTrayIcon>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "aa_button.h"
#include "aa_entry.h"
#include "agent_app.h"
#include "app_fixture.h"
#include "app_mode.h"
#include "auth_screen.h"
#include "core/config.h"
#include "core/event_queue.h"
#include "core/format.h"
#include "engine/speed_test_engine.h"
#include "history/store.h"
#include "labels.h"
#include "notifications.h"
#include "platform/platform.h"
#include "run_control.h"
#include "server_list.h"
#include "shell.h"
#include "speed_display.h"
#include "speed_graph.h"
#include "support/devservice_fixture.h"
#include "test_page.h"
#include "theme_manager.h"
#include "toast.h"
#include "tray.h"

namespace nimbrel::app {
namespace {

// Reads back what the application itself wrote: it opens the history file in the application's own
// configuration folder and lists it with a default filter. A store that cannot be opened marks the
// test as failed but does not stop it, and a failed listing also comes back as an empty vector, so
// callers assert the size before they index a row.
std::vector<history::Record> local_history(AgentApp& app) {
    std::string error;
    history::OpenOptions options;
    options.now = core::now_ts();
    auto store = history::Store::open(app.cfg->dir() / history::HISTORY_FILE, options, &error);
    EXPECT_TRUE(store) << error;
    if (!store) return {};
    return store->list({}, &error).value_or(std::vector<history::Record>{});
}

// A recognised argument beats the environment: given "client" with env "agent" yields CLIENT.
// Without an argument the environment decides, letter case is ignored in both, and an unknown word
// such as "foo" falls back to AGENT rather than failing.
TEST(AppModeTest, ModeComesFromArgumentThenEnvironment) {
    const struct {
        const char* given;
        const char* env;
        const char* mode;
    } rows[] = {
        {"", "", "AGENT"},        {"", "client", "CLIENT"},      {"", "Client", "CLIENT"},
        {"", "foo", "AGENT"},     {"client", "agent", "CLIENT"}, {"agent", "client", "AGENT"},
        {"CLIENT", "", "CLIENT"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(choose_mode(r.given, r.env), r.mode) << "given '" << r.given << "' env '" << r.env << "'";
}

TEST_F(AgentAppTest, FirstScreenFollowsStoredCredentials) {
    // A stored jwt opens the shell in both modes, while a stored agent token counts in agent mode
    // alone: the same "stored-agent-token" gives the shell for AGENT and the sign-in screen for
    // CLIENT.
    const struct {
        const char* mode;
        const char* jwt;
        const char* agent_token;
        bool shell;
    } rows[] = {
        {"AGENT", "", "", false},           {"AGENT", "", "stored-agent-token", true},
        {"AGENT", "stored-jwt", "", true},  {"CLIENT", "", "stored-agent-token", false},
        {"CLIENT", "stored-jwt", "", true},
    };
    for (const auto& r : rows) {
        // The old application has to go before the next row. launch() builds the new object before
        // its assignment destroys the previous one, so without this reset two applications would
        // exist at once, and the old one would still be alive while its configuration file is
        // replaced.
        app_.reset();
        // The theme is stored as "Тёмная" in each row so that the later check for "Системная"
        // proves the start replaced the value, not merely that a default was read.
        write_config({{"jwt", r.jwt}, {"agent_token", r.agent_token}, {"theme", "Тёмная"}});
        AgentApp& app = start_app(r.mode);
        SCOPED_TRACE(std::string(r.mode) + " jwt '" + r.jwt + "' agent token '" + r.agent_token + "'");
        // Exactly one of the two screens exists after a start; the accessor of the other returns
        // nullptr, which the rest of the suite uses to tell whether the user is signed in.
        EXPECT_EQ(app.shell() != nullptr, r.shell);
        EXPECT_EQ(app.auth_root() != nullptr, !r.shell);
        EXPECT_EQ(app.windowTitle(), std::string(r.mode) == "AGENT" ? "Nimbrel Agent 2.2.0" : "Nimbrel App 2.2.0");
        // Without a theme chosen through the switch, every start follows the system again.
        EXPECT_EQ(app.cfg->get_string("theme"), "Системная");
        if (auto* auth = app.auth_root()) {
            const bool agent = std::string(r.mode) == "AGENT";
            // The two modes build different sign-in screens: the key tab exists in agent mode
            // alone and the anonymous button in client mode alone. Code that touches either
            // pointer has to check it or know the mode.
            EXPECT_EQ(auth->tab_key != nullptr, agent);
            EXPECT_EQ(auth->btn_anonymous != nullptr, !agent);
        }
        if (auto* page = app.test_page()) {
            EXPECT_FALSE(page->cancel_shown());
            EXPECT_EQ(page->lbl_status->text(), QStringLiteral("Готов к запуску"));
            for (const auto& [key, label] : page->metric_labels)
                EXPECT_EQ(label->text(), QStringLiteral("—")) << key;
        }
    }
}

TEST_F(AgentAppTest, SignInBindsDeviceAndDoublePressRunsOneMeasurementSavedToAccount) {
    AgentApp& app = start_app();
    ASSERT_NE(app.auth_root(), nullptr);

    // A refused password comes first: the screen must show a message, give the button its caption
    // back and enable it again, and store no agent token, so that the second attempt below starts
    // from a usable form.
    sign_in(app, "not-the-password");
    ASSERT_TRUE(wait_for([&] { return !app.auth_root()->auth_msg->text().isEmpty(); }));
    EXPECT_EQ(app.auth_root()->btn_connect->text(), QStringLiteral("Войти и подключить"));
    EXPECT_FALSE(app.auth_root()->btn_connect->disabled());
    EXPECT_TRUE(app.cfg->get_string("agent_token").empty());

    // sign_in() inserts at position 0 and does not replace what is there. Without this clearing,
    // any text left from the first attempt would be joined to the end of the new address and
    // password, and the second sign-in would be refused too.
    app.auth_root()->entry_email->delete_range(0, app.auth_root()->entry_email->get().size());
    app.auth_root()->entry_pass->delete_range(0, app.auth_root()->entry_pass->get().size());
    sign_in_and_wait(app);
    EXPECT_FALSE(app.cfg->get_string("agent_token").empty());
    EXPECT_NE(note(app, QStringLiteral("Агент подключён")), nullptr);
    EXPECT_EQ(app.shell()->current_page(), "test");

    // Requests made during sign-in are dropped here, so the counts at the end of the test cover
    // the measurement alone.
    ASSERT_TRUE(service_->clear_journal());
    screens::TestPage* page = app.test_page();
    // Pending layout work has to finish before the position is read. A label that has not been
    // laid out would report y = 0, and the comparison after the run would then say nothing about
    // whether the card pushed it down.
    QApplication::processEvents();
    const QPoint sponsor_at = page->lbl_sponsor->mapTo(page, QPoint());
    ASSERT_GT(sponsor_at.y(), 0) << "the page is laid out";
    QTest::mouseClick(page->btn_start, Qt::LeftButton);
    QTest::mouseClick(page->btn_start, Qt::LeftButton);
    // The third start skips the button and calls the run control directly, so the one-measurement
    // rule must hold there and not just through a disabled button. The checks that follow do not
    // wait: the gate, the caption and the cancel button have to change within the start call
    // itself.
    app.run->start_test();
    EXPECT_TRUE(app.gate.is_testing.load());
    EXPECT_EQ(start_caption(app), QStringLiteral("ТЕСТ ИДЁТ…"));
    EXPECT_TRUE(page->cancel_shown());
    // This notice belongs to a start refused because of a remote measurement. Repeated presses
    // during the user's own run are ignored without it.
    EXPECT_EQ(note(app, QStringLiteral("Идёт фоновый замер")), nullptr);

    // The gauge and the graph follow the measurement while it runs. A sanitizer build redraws slowly, so only
    // some ticks reach them; one is enough to show they are fed.
    size_t most_points = 0;
    double top_speed = 0;
    // The condition also does the sampling: each poll reads the gauge and the graph before it asks
    // whether the run is over. Keeping the maximum means one tick seen during the run is enough,
    // whatever the widgets show once it has ended.
    ASSERT_TRUE(wait_for([&] {
        most_points = std::max(most_points, page->graph->points().size());
        top_speed = std::max(top_speed, page->gauge->target());
        return idle(app);
    }));
    EXPECT_GE(most_points, 1u);
    EXPECT_GT(top_speed, 0.0);
    EXPECT_NE(page->metric_labels.at("dl")->text(), QStringLiteral("—"));
    EXPECT_NE(page->metric_labels.at("ul")->text(), QStringLiteral("—"));
    EXPECT_TRUE(status(app).contains(QStringLiteral("↓")));
    EXPECT_TRUE(lock_is_free(app));

    // An idle page does not yet mean a finished report. The card says "— не сохранён" until the
    // outcome of the save arrives, so the test waits for that text to change before it looks at
    // the final one.
    ASSERT_TRUE(wait_for([&] { return page->lbl_last_state->text() != QStringLiteral("— не сохранён"); }));
    EXPECT_EQ(page->lbl_last_state->text(), QStringLiteral("✓ сохранён в личном кабинете"));
    EXPECT_EQ(screens::label_color(page->lbl_last_state), app.p().success);
    EXPECT_TRUE(page->lbl_last_values->text().contains(QStringLiteral("ping")));
    // The run's latency under load, for both phases, in the card's bottom inset: nothing below the card moved.
    EXPECT_TRUE(page->lbl_last_loaded->text().startsWith(QStringLiteral("Задержка под нагрузкой: ↓ ")))
        << page->lbl_last_loaded->text().toStdString();
    EXPECT_FALSE(page->lbl_last_loaded->text().contains(QStringLiteral("—")));
    EXPECT_EQ(screens::label_color(page->lbl_last_loaded), app.p().text3);
    // Beside it, the data the run cost: the bytes its local record keeps, in the page's units.
    const auto cost = local_history(app);
    ASSERT_EQ(cost.size(), 1u);
    // Both counters are optional in a record, and the next check dereferences them, so a missing
    // one has to stop the test here.
    ASSERT_TRUE(cost[0].bytes_down && cost[0].bytes_up);
    EXPECT_TRUE(page->lbl_last_loaded->text().endsWith(
        QStringLiteral("   ·   Трафик: ") +
        QString::fromStdString(core::format_bytes(*cost[0].bytes_down + *cost[0].bytes_up))))
        << page->lbl_last_loaded->text().toStdString();
    // The address family the measurement went over: the service's measurement server is on 127.0.0.1.
    EXPECT_EQ(page->lbl_last_family->text(), QStringLiteral("Протокол: IPv4 · 127.0.0.1"));
    QApplication::processEvents();
    // The same label is measured again after the card has been filled; equal coordinates show that
    // the added lines took no extra height above it.
    EXPECT_EQ(page->lbl_sponsor->mapTo(page, QPoint()), sponsor_at);
    EXPECT_NE(note(app, QStringLiteral("Результат сохранён")), nullptr);

    // Three presses, one measurement: one history entry and one monitoring report.
    EXPECT_EQ(journal_count("/api/mobile/measurement/save"), 1u);
    EXPECT_EQ(journal_count("/cli_monitor_api.php", "action=report-result"), 1u);
    // And one local record, marked with what both destinations said before the card said it.
    auto rows = local_history(app);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source, "user");
    EXPECT_EQ(rows[0].outcome, "ok");
    EXPECT_EQ(rows[0].server_address, "127.0.0.1");
    EXPECT_GT(rows[0].bytes_down.value_or(0), 0);
    // The flag has three states: accepted, refused, and empty when nothing was reported. Comparing
    // with optional(true) rejects both of the others.
    EXPECT_EQ(rows[0].monitoring_accepted, std::optional(true));
    EXPECT_EQ(rows[0].history_accepted, std::optional(true));
}

TEST_F(AgentAppTest, StopDuringDownloadReturnsToIdleAndFreesTheLock) {
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    screens::TestPage* page = app.test_page();

    page->btn_start->invoke();
    // The engine's own state, not the page, says when the download runs: the page may lag behind the engine.
    // Only transfer connections are counted, and the download comes first.
    ASSERT_TRUE(wait_for([&] { return app.engine->_socket_count() > 0 || !app.gate.is_testing.load(); }));
    ASSERT_TRUE(app.gate.is_testing.load());
    page->btn_cancel->invoke();

    ASSERT_TRUE(wait_for([&] { return start_caption(app) == QStringLiteral("НАЧАТЬ ТЕСТ"); }));
    EXPECT_EQ(status(app), QStringLiteral("Замер отменён"));
    EXPECT_EQ(page->status_color(), app.p().danger);
    EXPECT_FALSE(page->cancel_shown());
    EXPECT_FALSE(page->btn_start->disabled());
    EXPECT_TRUE(lock_is_free(app));
    // A cancelled run leaves the last-result card untouched: with no earlier result it still reads
    // "нет данных" and has no latency line.
    EXPECT_EQ(page->lbl_last_state->text(), QStringLiteral("нет данных"));
    EXPECT_TRUE(page->lbl_last_loaded->text().isEmpty());

    // A new measurement starts at once.
    page->btn_start->invoke();
    ASSERT_TRUE(wait_for([&] { return app.gate.is_testing.load(); }, 5000));
    EXPECT_EQ(start_caption(app), QStringLiteral("ТЕСТ ИДЁТ…"));
    EXPECT_TRUE(page->cancel_shown());
    page->btn_cancel->invoke();
    // Unlike the first stop, this waits for idle(), which also requires the worker to have ended
    // and the event queue to be empty, so nothing of the second run is pending when the status is
    // read.
    ASSERT_TRUE(wait_for([&] { return idle(app); }));
    EXPECT_EQ(status(app), QStringLiteral("Замер отменён"));
    EXPECT_EQ(journal_count("/api/mobile/measurement/save"), 0u);
}

TEST_F(AgentAppTest, SilentServerEndsWithErrorToastAndFailedStatus) {
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    // Nothing listens on the measurement port of this record.
    app.servers->selected_server_attr = Json{{"id", 999001},
                                             {"name", "Нет ответа"},
                                             {"server", "https://127.0.0.1:9"},
                                             {"dl_url", "https://127.0.0.1:9/download"},
                                             {"ul_url", "https://127.0.0.1:9/upload"},
                                             {"ping_url", "https://127.0.0.1:9/ping"}};
    app.test_page()->btn_start->invoke();
    ASSERT_TRUE(wait_for([&] { return idle(app); }));
    const screens::Notification* error = note(app, QStringLiteral("Ошибка замера"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, QStringLiteral("Сервер не отвечает"));
    EXPECT_EQ(error->kind, "error");
    EXPECT_EQ(status(app), QStringLiteral("Замер не выполнен"));
    EXPECT_EQ(app.test_page()->status_color(), app.p().danger);
    EXPECT_TRUE(lock_is_free(app));
    auto rows = local_history(app);
    // A failed run is still recorded locally, with the server it was aimed at. What it lacks is a
    // monitoring answer, because there was no result to send.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "failed");
    EXPECT_EQ(rows[0].server_name, "Нет ответа");
    EXPECT_EQ(rows[0].server_url, "https://127.0.0.1:9");
    EXPECT_EQ(rows[0].server_id, std::optional<std::string>("999001"));
    EXPECT_EQ(rows[0].monitoring_accepted, std::nullopt) << "a run without a result is not reported";
}

TEST_F(AgentAppTest, PhaseThatMovedNothingWarnsWithTheReasonInTheUsersWords) {
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    // A measurement server whose CA this machine does not trust: the latency probe connects, every transfer
    // request fails verification.
    DevService untrusted;
    ASSERT_TRUE(untrusted.start()) << untrusted.error();
    const std::string base = untrusted.measure_url(0);
    // This record gives the base address alone, without the separate download, upload and ping
    // addresses that the record in the silent-server test carries.
    app.servers->selected_server_attr = Json{{"id", 999002}, {"name", "Недоверенный сервер"}, {"server", base}};
    app.test_page()->btn_start->invoke();
    // The result is awaited as well as the idle state, because the next line reads it. Its default
    // of -1.0 keeps a missing "dl" from passing as a measured zero.
    ASSERT_TRUE(wait_for([&] { return idle(app) && app.last_result.get().contains("dl"); }));
    EXPECT_EQ(app.last_result.get().value("dl", -1.0), 0.0);
    std::vector<QString> warnings;
    for (const auto& n : app.notes->notifications())
        if (n.kind == "warning" && n.title == QStringLiteral("Замер без данных")) warnings.push_back(n.message);
    // Sorting makes the comparison independent of the order in which the notices are kept; the
    // expected list is in the same order, "Загрузка" before "Отдача".
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings,
              (std::vector<QString>{
                  QStringLiteral("Загрузка: ни один запрос не удался — сертификат сервера не признан доверенным"),
                  QStringLiteral("Отдача: ни один запрос не удался — сертификат сервера не признан доверенным")}));
    // The phases moved nothing, so their probes measured an idle line.
    EXPECT_EQ(app.test_page()->lbl_last_loaded->text(), QStringLiteral("Задержка под нагрузкой: ↓ — · ↑ —"));

    ui::Toast* toast = ui::Toast::current();
    ASSERT_NE(toast, nullptr);
    // The toast holds its text as separate lines, so the phrase may be split between two of them.
    // Joining with a space puts it back together before the search.
    EXPECT_TRUE(toast->lines().join(' ').contains(QStringLiteral("не признан доверенным")))
        << toast->lines().join('|').toStdString();
    // For a person to look at: NBL_SCREENSHOT_DIR=... keeps the window and the toast as images.
    if (const char* dir = std::getenv("NBL_SCREENSHOT_DIR")) {
        app.grab().save(QString::fromStdString((std::filesystem::path(dir) / "untrusted-window.png").string()));
        toast->grab().save(QString::fromStdString((std::filesystem::path(dir) / "untrusted-toast.png").string()));
    }
}

TEST_F(AgentAppTest, StartWhileRemoteMeasurementRunsIsRefused) {
    // The short daemon tick of 20 ms, against the fixture's default of two seconds, lets the
    // queued command be picked up quickly.
    AgentApp& app = start_app("AGENT", std::chrono::milliseconds(20));
    sign_in_and_wait(app);
    const long long agent_id = std::stoll(app.cfg->get_string("agent_id", "0"));
    // The fallback "0" stands for a device that was not bound. Queuing a command for it would
    // leave the next wait to run out, so the test stops here.
    ASSERT_GT(agent_id, 0);
    ASSERT_GT(service_->queue_command(agent_id, "run_test"), 0);

    // Status lines come only from a measurement, and no user measurement runs: the remote one has begun.
    ASSERT_TRUE(wait_for([&] { return status(app) != QStringLiteral("Готов к запуску"); }));
    screens::TestPage* page = app.test_page();
    const QString before = status(app);
    page->btn_start->invoke();
    const screens::Notification* refused = note(app, QStringLiteral("Идёт фоновый замер"));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->message, QStringLiteral("Дождитесь завершения удалённого теста."));
    // is_testing marks the user's own measurement, not a remote one. It stays false here although
    // the engine is busy, so it cannot serve alone as a test for whether a new run may start.
    EXPECT_FALSE(app.gate.is_testing.load());
    EXPECT_EQ(start_caption(app), QStringLiteral("Начать тест"));
    EXPECT_FALSE(page->cancel_shown());
    // A refused start must not write over the status line, which at this moment shows the progress
    // of the remote run.
    EXPECT_EQ(status(app), before);

    // Ending the remote run hands the page back.
    app.engine->cancel();
    ASSERT_TRUE(wait_for([&] { return status(app) == QStringLiteral("Готов к запуску"); }));
    EXPECT_TRUE(lock_is_free(app));
}

TEST_F(AgentAppTest, KeyTabBindsTheDevice) {
    AgentApp& app = start_app();
    screens::AuthScreen* auth = app.auth_root();
    ASSERT_NE(auth, nullptr);
    auth->_auth_tab("key");
    ASSERT_NE(auth->entry_key, nullptr);
    auth->btn_connect->invoke();
    EXPECT_EQ(auth->auth_msg->text(), QStringLiteral("Введите API-ключ"));

    // The two leading spaces imitate a carelessly pasted key; the binding has to succeed in spite
    // of them.
    auth->entry_key->insert(0, QStringLiteral("  ") + QString::fromStdString(service_->demo().api_key));
    auth->btn_connect->invoke();
    // These three checks do not wait: the old message must vanish and the button must be disabled
    // within the press itself, before the service answers.
    EXPECT_TRUE(auth->auth_msg->text().isEmpty());
    EXPECT_EQ(auth->btn_connect->text(), QStringLiteral("Проверка ключа…"));
    EXPECT_TRUE(auth->btn_connect->disabled());
    ASSERT_TRUE(wait_for([&] { return app.shell() != nullptr; }));
    EXPECT_FALSE(app.cfg->get_string("agent_token").empty());
    EXPECT_EQ(app._auth_mode, "key");
}

TEST_F(AgentAppTest, ClientWithoutAccountGoesOnAndStartWaitsForServers) {
    // Nothing answers at this address, so no server list ever arrives.
    ::setenv("NBL_SITE_URL", "https://127.0.0.1:9", 1);
    // The address is changed before the application is built and after SetUp() has set the real
    // one. SetUp() sets it again for the next test, so nothing has to be restored here.
    AgentApp& app = start_app("CLIENT");
    ASSERT_NE(app.auth_root(), nullptr);
    ASSERT_NE(app.auth_root()->btn_anonymous, nullptr);
    app.auth_root()->btn_anonymous->invoke();
    ASSERT_NE(app.test_page(), nullptr);
    EXPECT_NE(note(app, QStringLiteral("Анонимный режим")), nullptr);
    EXPECT_TRUE(app.cfg->get_string("jwt").empty());

    ASSERT_TRUE(wait_for([&] {
        return app.test_page()->lbl_server_hint->text() ==
               QStringLiteral("Серверы не найдены. Проверьте подключение к интернету.");
    }));
    EXPECT_EQ(screens::label_color(app.test_page()->lbl_server_hint), app.p().warning);
    EXPECT_EQ(app.test_page()->lbl_sponsor->text(), QStringLiteral("Серверов: 0"));

    app.test_page()->btn_start->invoke();
    EXPECT_NE(note(app, QStringLiteral("Серверы загружаются")), nullptr);
    EXPECT_FALSE(app.gate.is_testing.load());
    EXPECT_TRUE(lock_is_free(app));
    EXPECT_EQ(start_caption(app), QStringLiteral("Начать тест"));
    // Pressing start with an empty list turns the hint from "Серверы не найдены" back to the
    // loading text, while the gate and the lock stay free.
    EXPECT_EQ(app.test_page()->lbl_server_hint->text(), QStringLiteral("Загрузка списка серверов…"));
}

TEST_F(AgentAppTest, UpdatedFlagAnnouncesTheVersionAndClosingWithoutTrayMinimises) {
    AgentApp& app =
        start_app("AGENT", std::chrono::seconds(2), {QStringLiteral("nimbrel"), QStringLiteral("--updated")});
    ASSERT_TRUE(wait_for([&] { return note(app, QStringLiteral("Обновление установлено")) != nullptr; }, 10000));
    EXPECT_EQ(note(app, QStringLiteral("Обновление установлено"))->message,
              QStringLiteral("Приложение обновлено до версии 2.2.0"));
    EXPECT_EQ(note(app, QStringLiteral("Обновление установлено"))->kind, "success");

    // The offscreen platform has no notification area: the close button minimises the window to the task bar,
    // and the program goes on.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    app.close();
    QApplication::processEvents();
    EXPECT_TRUE(app.isVisible());
    EXPECT_TRUE(app.isMinimized());
    // exit_code_ starts at -1 and is written by the exit_process hook alone, so -1 means the
    // program has not been asked to end.
    EXPECT_EQ(exit_code_, -1);
    EXPECT_EQ(app.tray->tray_icon(), nullptr);
    app.bring_forward();
    EXPECT_TRUE(app.isVisible());
    EXPECT_FALSE(app.isMinimized());

    // With the tray switched off the close button ends the program, in agent mode too.
    app.cfg->set("minimize_to_tray", false);
    app.close();
    EXPECT_EQ(exit_code_, 0);
}

// The daemon's remote commands and the tray quit from threads of their own; the quit still ends the program
// with 0, on the user-interface thread.
TEST_F(AgentAppTest, QuitFromAWorkerThreadEndsThroughTheUserInterfaceThread) {
    write_config({{"agent_token", "stored-agent-token"}, {"minimize_to_tray", false}});
    AgentApp& app = start_app();
    ASSERT_TRUE(app.isVisible());
    std::thread worker([&app] { app.quit_app(); });
    // join() blocks the user-interface thread, so quit_app() must return without waiting for that
    // thread; otherwise both would wait for each other for ever. The exit itself happens
    // afterwards, when wait_for() lets the event loop run.
    worker.join();
    ASSERT_TRUE(wait_for([&] { return exit_code_.load() != -1; }, 10000));
    EXPECT_EQ(exit_code_.load(), 0);
    EXPECT_EQ(exit_thread_, std::this_thread::get_id());
    EXPECT_FALSE(app.isVisible());
}

// Return pressed again and again while the first sign-in runs starts no other: one sign-in, one binding.
TEST_F(AgentAppTest, RepeatedReturnStartsOneSignInAndOneKeyConnection) {
    AgentApp& app = start_app();
    screens::AuthScreen* auth = app.auth_root();
    ASSERT_NE(auth, nullptr);
    // The service answers slowly, so every press lands while the first sign-in is on its way.
    ASSERT_GT(service_->set_fault({{"endpoint", "/api/mobile/auth/login"}, {"delay_ms", 1500}, {"times", 3}}), 0);
    ASSERT_TRUE(service_->clear_journal());
    auth->entry_email->insert(0, QString::fromStdString(service_->demo().email));
    auth->entry_pass->insert(0, QString::fromStdString(service_->demo().password));
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(auth->entry_pass->field(), Qt::Key_Return);
    auth->btn_connect->invoke();
    ASSERT_TRUE(wait_for([&] { return app.shell() != nullptr; }));
    EXPECT_EQ(journal_count("/api/mobile/auth/login"), 1u);
    // Signing in takes two requests, the login and then the device's registration. Counting both
    // shows that the extra presses neither repeated the login nor bound the device twice.
    EXPECT_EQ(journal_count("/api/mobile/agent/register"), 1u);
    // The dev service is shared by the whole suite, so a delay left in place would slow the
    // sign-ins of later tests.
    ASSERT_TRUE(service_->clear_faults());

    // From here on app refers to a destroyed object, and auth is stale until it is assigned again
    // below. The rewritten configuration carries no credentials, so the new application starts on
    // the sign-in screen again.
    app_.reset();
    write_config({{"test_seconds", 4}, {"threads", 4}});
    AgentApp& again = start_app();
    auth = again.auth_root();
    ASSERT_NE(auth, nullptr);
    auth->_auth_tab("key");
    ASSERT_GT(
        service_->set_fault({{"endpoint", "/cli_monitor_api.php?action=register"}, {"delay_ms", 1500}, {"times", 3}}),
        0);
    ASSERT_TRUE(service_->clear_journal());
    auth->entry_key->insert(0, QString::fromStdString(service_->demo().api_key));
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(auth->entry_key->field(), Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return again.shell() != nullptr; }));
    EXPECT_EQ(journal_count("/cli_monitor_api.php", "action=register"), 1u);
    ASSERT_TRUE(service_->clear_faults());
}

// In client mode without an account nothing is tried, so nothing failed: an info notice, a muted card.
TEST_F(AgentAppTest, ClientWithoutAccountMeasurementIsNotReportedAsAFailedSave) {
    AgentApp& app = start_app("CLIENT");
    ASSERT_NE(app.auth_root(), nullptr);
    app.auth_root()->btn_anonymous->invoke();
    ASSERT_NE(app.test_page(), nullptr);
    ASSERT_TRUE(wait_for([&] { return !app.servers->empty(); })) << "no server list";
    ASSERT_TRUE(service_->clear_journal());

    screens::TestPage* page = app.test_page();
    page->btn_start->invoke();
    ASSERT_TRUE(wait_for([&] { return idle(app); }));
    // The closing notice is awaited separately, as it may come after the run itself has gone idle.
    ASSERT_TRUE(wait_for([&] { return note(app, QStringLiteral("Замер завершён")) != nullptr; }, 30000))
        << "status: " << status(app).toStdString();
    const screens::Notification* done = note(app, QStringLiteral("Замер завершён"));
    EXPECT_EQ(done->message, QStringLiteral("Войдите в аккаунт, чтобы сохранять историю замеров."));
    EXPECT_EQ(done->kind, "info");
    EXPECT_EQ(note(app, QStringLiteral("Не удалось сохранить")), nullptr);
    EXPECT_EQ(page->lbl_last_state->text(), QStringLiteral("— не сохранён"));
    EXPECT_EQ(screens::label_color(page->lbl_last_state), app.p().muted);
    EXPECT_EQ(journal_count("/api/mobile/measurement/save"), 0u);
}

// Texts that name the system say the one the program runs on.
TEST_F(AgentAppTest, TextsNameTheRunningSystem) {
    const QString system = QString::fromStdString(platform::platform_name());
    const struct {
        const char* mode;
        QString subtitle;
    } rows[] = {
        {"AGENT", QStringLiteral("Агент мониторинга · ") + system},
        {"CLIENT", QStringLiteral("Приложение для ") + system},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        app_.reset();
        write_config({});
        AgentApp& app = start_app(r.mode);
        ASSERT_NE(app.auth_root(), nullptr);
        QStringList texts;
        for (QLabel* label : app.auth_root()->findChildren<QLabel*>())
            texts << label->text();
        EXPECT_TRUE(texts.contains(r.subtitle)) << texts.join(" | ").toStdString();
        // On Windows the name is expected in the texts, so the search for a wrong system name
        // makes sense on other platforms alone.
        if (system != QStringLiteral("Windows")) {
            for (const QString& text : texts)
                EXPECT_FALSE(text.contains(QStringLiteral("Windows"))) << text.toStdString();
        }
    }

    app_.reset();
    write_config({{"jwt", "stored-jwt"}});
    AgentApp& client = start_app("CLIENT");
    ASSERT_NE(client.shell(), nullptr);
    // The about section is opened before the labels are collected, because its version line is
    // among the texts checked below.
    client.shell()->_toggle_sidebar_about();
    QApplication::processEvents();
    QStringList texts;
    for (QLabel* label : client.shell()->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Приложение для ") + system)) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("Версия 2.2.0 · канал agent · ") + system))
        << texts.join(" | ").toStdString();
}

TEST_F(AgentAppTest, DispatcherContainsFailuresPerEventAndDropsTestEventsOnSignIn) {
    AgentApp& app = start_app();
    ASSERT_NE(app.auth_root(), nullptr);
    const auto crash_log = data_ / "NimbrelAgent" / "crash.log";
    // These events arrive while the sign-in screen is up and there is no test page to show them.
    // They have to be dropped quietly: a reaction that touched the missing page would fail and
    // leave a crash log.
    app.msgs.put(core::StatusEvent{"на экране входа"});
    app.msgs.put(core::TickEvent{"download", 10, 0.5, 1, 1000});
    app.msgs.put(core::PingEvent{5, 1});
    app.poll_ui();
    EXPECT_FALSE(std::filesystem::exists(crash_log));

    sign_in_and_wait(app);
    // A result that is not a record makes its reaction fail; the next event is handled all the same.
    app.msgs.put(core::ResultEvent{Json::array({1, 2})});
    app.msgs.put(core::StatusEvent{"после сбоя"});
    // poll_ui() is called directly, so both events are handled before the next line and no timer
    // has to be awaited. The status text proves that the second event was reached after the first
    // one failed.
    app.poll_ui();
    EXPECT_EQ(status(app), QStringLiteral("после сбоя"));
    std::ifstream in(crash_log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[handle:result]"), std::string::npos) << text;
}

TEST_F(AgentAppTest, LastResultCardShowsAQueuedMonitoringReportAsWaiting) {
    AgentApp& app = start_app();
    sign_in_and_wait(app);
    screens::TestPage* page = app.test_page();
    // With the second flag set the card says saved, even though the last flag reports a queued
    // send. With the first two flags false the last one decides: true with "HTTP 503" shows the
    // waiting text, false with "HTTP 400" shows the reason itself.
    struct Case {
        core::ReportStatusEvent event;
        QString text;
        ui::Color color;
    } cases[] = {
        {{false, false, "HTTP 503", true}, QStringLiteral("— в очереди на отправку"), app.p().warning},
        {{false, true, "HTTP 503", true}, QStringLiteral("✓ сохранён в личном кабинете"), app.p().success},
        {{false, false, "HTTP 400", false}, QStringLiteral("не сохранён: HTTP 400"), app.p().danger},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The card needs a result to describe, so one is put in place by hand before each event;
        // no measurement runs in this test.
        app.last_result.replace(Json{{"dl", 94.2}, {"ul", 41.0}, {"ping", 12.3}, {"time_text", "15.12 10:00"}});
        app.msgs.put(c.event);
        app.poll_ui();
        EXPECT_EQ(page->lbl_last_state->text(), c.text);
        EXPECT_EQ(screens::label_color(page->lbl_last_state), c.color);
    }
    // The notice stays as it was: a report saved nowhere is a failure to save.
    const screens::Notification* failed = note(app, QStringLiteral("Не удалось сохранить"));
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->kind, "error");
}

}  // namespace
}  // namespace nimbrel::app
