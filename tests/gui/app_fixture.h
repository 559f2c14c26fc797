// The real application object against a real dev service, on the offscreen platform: each test gets its own data
// folder and configuration, the suite shares one dev service.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QStringList>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "aa_button.h"
#include "aa_entry.h"
#include "agent_app.h"
#include "auth_screen.h"
#include "core/config.h"
#include "labels.h"
#include "notifications.h"
#include "run_control.h"
#include "server_list.h"
#include "support/devservice_fixture.h"
#include "test_page.h"

namespace nimbrel::app {

using test_support::DevService;

inline constexpr int LONG_WAIT_MS = 120000;

class AgentAppTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new DevService;
        if (!service_->start()) {
            start_error_ = service_->error();
            delete service_;
            service_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(service_, nullptr) << "dev service: " << start_error_;
        std::string pattern = (std::filesystem::temp_directory_path() / "nbl-app-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        data_ = pattern;
        ::setenv("LOCALAPPDATA", data_.c_str(), 1);
        ::setenv("NBL_SITE_URL", service_->base_url().c_str(), 1);
        ::setenv("NBL_CA_BUNDLE", service_->ca_path().c_str(), 1);
        ::unsetenv("NBL_APP_MODE");
        // Autostart entries go below the test's own folder, never into the user's session.
        ::setenv("XDG_CONFIG_HOME", (data_ / "xdg").c_str(), 1);
        // Short phases and few connections keep a measurement to seconds on a shared test machine.
        write_config({{"test_seconds", 4}, {"threads", 4}});
    }

    void TearDown() override {
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_, ec);
    }

    void write_config(const Json& values) {
        std::filesystem::create_directories(data_ / "NimbrelAgent");
        std::ofstream(data_ / "NimbrelAgent" / "config.json") << values.dump();
    }

    AgentApp& start_app(const std::string& mode = "AGENT", std::chrono::milliseconds tick = std::chrono::seconds(2),
                        const QStringList& args = {}) {
        return launch(app_options(mode, tick, args));
    }

    // What a test changes before the start (an install host, say), with the exit recorded instead of taken.
    AppOptions app_options(const std::string& mode, std::chrono::milliseconds tick, const QStringList& args = {}) {
        AppOptions options;
        options.mode = mode;
        options.daemon_tick = tick;
        options.args = args;
        options.exit_process = [this](int code) {
            exit_code_ = code;
            exit_thread_ = std::this_thread::get_id();
        };
        return options;
    }

    AgentApp& launch(AppOptions options) {
        app_ = std::make_unique<AgentApp>(std::move(options));
        app_->show();
        return *app_;
    }

    static bool wait_for(const std::function<bool()>& done, int ms = LONG_WAIT_MS) { return QTest::qWaitFor(done, ms); }

    // Signs in through the sign-in screen, as a user does, and waits for the shell and its server list.
    void sign_in(AgentApp& app, const std::string& password) {
        screens::AuthScreen* auth = app.auth_root();
        ASSERT_NE(auth, nullptr);
        auth->entry_email->insert(0, QString::fromStdString(service_->demo().email));
        auth->entry_pass->insert(0, QString::fromStdString(password));
        auth->btn_connect->invoke();
    }

    void sign_in_and_wait(AgentApp& app) {
        sign_in(app, service_->demo().password);
        ASSERT_TRUE(wait_for([&] { return app.test_page() != nullptr; })) << "no shell after sign-in";
        ASSERT_TRUE(wait_for([&] { return !app.servers->empty(); })) << "no server list";
    }

    static QString status(AgentApp& app) { return app.test_page()->lbl_status->text(); }
    static QString start_caption(AgentApp& app) { return app.test_page()->btn_start->text(); }

    // The run's last event is handled too: the worker posts it before it ends, and the window takes it at its next
    // queue poll.
    static bool idle(AgentApp& app) {
        return !app.gate.is_testing.load() && start_caption(app) == QStringLiteral("НАЧАТЬ ТЕСТ") &&
               !app.run->worker_alive() && app.msgs.size() == 0;
    }

    // The newest notification with this title, or nullptr.
    static const screens::Notification* note(AgentApp& app, const QString& title) {
        for (const auto& n : app.notes->notifications())
            if (n.title == title) return &n;
        return nullptr;
    }

    static bool lock_is_free(AgentApp& app) {
        if (!app.gate.test_lock.try_lock()) return false;
        app.gate.test_lock.unlock();
        return true;
    }

    size_t journal_count(const std::string& path, const std::string& query_part = {}) {
        auto entries = service_->journal(path);
        size_t n = 0;
        if (!entries.is_array()) return 0;
        for (const auto& e : entries)
            if (e.value("method", "") == "POST" &&
                (query_part.empty() || e.value("query", "").find(query_part) != std::string::npos))
                ++n;
        return n;
    }

    inline static DevService* service_ = nullptr;
    inline static std::string start_error_;
    std::filesystem::path data_;
    std::unique_ptr<AgentApp> app_;
    std::atomic<int> exit_code_{-1};
    std::thread::id exit_thread_;
};

}  // namespace nimbrel::app
