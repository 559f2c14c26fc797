// nimbrel-cli.exe, cross-built for Windows, run under Wine against the Linux dev service over loopback.
// Registered by the Windows build, which names the loader and the program: NBL_WINE, NBL_WINE_CLI (and the
// Wine prefix in WINEPREFIX). All cases share one service and one Wine session: each start costs seconds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_process.h"
#include "support/devservice_fixture.h"
#include "unit/core/temp_home.h"

namespace {

using nimbrel::test_support::CliRun;
using nimbrel::test_support::DevService;
using Json = nlohmann::ordered_json;

// The same file as a Windows program sees it: Wine maps the root folder to drive Z.
std::string windows_path(const std::filesystem::path& p) {
    std::string s = "Z:" + std::filesystem::absolute(p).string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

class WineCli : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new DevService;
        if (!service_->start()) start_error_ = service_->error();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        for (const char* name : {"NBL_WINE", "NBL_WINE_CLI", "WINEPREFIX"})
            ASSERT_NE(std::getenv(name), nullptr) << name << " is set by the Windows build's test entry";
        ASSERT_TRUE(service_->running()) << start_error_;
        set("NBL_SITE_URL", service_->base_url());
        set("NBL_CA_BUNDLE", windows_path(service_->ca_path()));
        set("WINEDEBUG", "-all");
    }

    static void set(const char* name, const std::optional<std::string>& value) {
        nimbrel::platform::set_env(name, value);
    }

    // The Windows program's own data folder is the test's, seen from Windows.
    CliRun run(const std::vector<std::string>& args) {
        set("LOCALAPPDATA", windows_path(home_.root()));
        std::vector<std::string> all{std::getenv("NBL_WINE_CLI")};
        all.insert(all.end(), args.begin(), args.end());
        return nimbrel::test_support::run_program(std::getenv("NBL_WINE"), all, home_.root());
    }

    nimbrel::testing::TempHome home_;
    static DevService* service_;
    static std::string start_error_;
};

DevService* WineCli::service_ = nullptr;
std::string WineCli::start_error_;

TEST_F(WineCli, ServersComeFromTheServiceOverVerifiedTls) {
    auto plain = run({"servers"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    auto listed = run({"servers", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    Json servers = Json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(servers.is_array()) << listed.out;
    ASSERT_FALSE(servers.empty());
    for (const auto& s : servers) {
        std::string base = s.value("server", "");
        EXPECT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;
        EXPECT_NE(plain.out.find(base), std::string::npos) << "the plain list names every server: " << plain.out;
    }
}

TEST_F(WineCli, TestMeasuresBothDirectionsAndPing) {
    auto r = run({"test", "--seconds", "4", "--threads", "4", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json record = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << r.out;
    EXPECT_GT(record["dl"].get<double>(), 0.0);
    EXPECT_GT(record["ul"].get<double>(), 0.0);
    EXPECT_GT(record["ping"].get<double>(), 0.0);
    const auto& measure = service_->measure_ports();
    bool listed = false;
    for (size_t i = 0; i < measure.size(); ++i)
        listed = listed || record["server_url"] == service_->measure_url(i);
    EXPECT_TRUE(listed) << record["server_url"];
    // Wine refuses SIO_TCP_INFO, Windows answers it; either way the record says which count it holds.
    std::string counted = record.value("ul_counted", "");
    EXPECT_TRUE(counted == "acknowledged" || counted == "sent") << counted;
    EXPECT_FALSE(record.contains("download_error")) << r.out;
    EXPECT_FALSE(record.contains("upload_error")) << r.out;
    // The figures of this run, for the log (speed claims belong to the benchmarks, not to this test).
    std::cout << "under Wine: dl " << record["dl"] << " Mbit/s, ul " << record["ul"] << " Mbit/s (" << counted
              << "), ping " << record["ping"] << " ms\n";
    // The Windows build keeps the run in its history with the same figures. Wine gives the program its prefix's
    // own data folder, which earlier runs share, so the newest record is this run's.
    auto history = run({"history", "--limit", "1", "--json"});
    ASSERT_EQ(history.exit_code, 0) << history.err;
    Json rows = Json::parse(history.out, nullptr, false);
    ASSERT_TRUE(rows.is_array() && rows.size() == 1) << history.out;
    EXPECT_EQ(rows[0]["time"], record["timestamp"]);
    EXPECT_EQ(rows[0]["download_mbps"], record["dl"]);
    EXPECT_EQ(rows[0]["bytes_up"], record["bytes_up"]);
}

TEST_F(WineCli, CertificateForAnotherNameMeasuresNothingWithTheLinuxTexts) {
    // The service's certificate names 127.0.0.1 and localhost; 127.1 reaches the same listener by another name.
    std::string base = "https://127.1:" + std::to_string(service_->measure_ports().at(0));
    auto r = run({"test", "--server", base, "--seconds", "3", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json record = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << r.out;
    EXPECT_EQ(record["dl"], 0.0);
    EXPECT_EQ(record["ul"], 0.0);
    for (const std::string phase : {"download", "upload"}) {
        EXPECT_EQ(record.value(phase + "_error_code", ""), "certificate_wrong_name") << r.out;
        EXPECT_TRUE(record.value(phase + "_error_detail", "").starts_with("certificate verify failed")) << r.out;
    }
    for (const char* word : {"Загрузка", "Отдача"})
        EXPECT_NE(
            r.err.find(std::string(word) + ": ни один запрос не удался — сертификат выдан для другого имени сервера"),
            std::string::npos)
            << r.err;
}

TEST_F(WineCli, WithoutTheDevCaTheServiceIsNotTrusted) {
    // Only the system's roots are left: the dev CA is not among them, and verification is never switched off.
    set("NBL_CA_BUNDLE", std::nullopt);
    auto r = run({"test", "--server", service_->measure_url(0), "--seconds", "3", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json record = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(record.is_object()) << r.out;
    EXPECT_EQ(record["dl"], 0.0);
    EXPECT_EQ(record.value("download_error_code", ""), "certificate_untrusted") << r.out;
    EXPECT_EQ(record.value("download_error", ""), "сертификат сервера не признан доверенным") << r.out;
    auto servers = run({"servers", "--json"});
    EXPECT_NE(servers.exit_code, 0) << servers.out;
}

}  // namespace
