// One dev service for the whole test program, and a fresh data folder, configuration and client per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "core/config.h"
#include "support/devservice_fixture.h"
#include "unit/core/temp_home.h"

namespace nimbrel::testing {

using Json = nlohmann::ordered_json;
using nlohmann::json;

// Starts the dev service before the first test and stops it after the last. Each test talks to
// this one instance, so the fixture below resets it before it builds a client.
class ServiceEnv : public ::testing::Environment {
  public:
    // The static is created on first use and is one object for the whole program, so the
    // environment and the fixtures in both test sources share it.
    static test_support::DevService& service() {
        static test_support::DevService s;
        return s;
    }
    void SetUp() override { ASSERT_TRUE(service().start()) << service().error(); }
    void TearDown() override { service().stop(); }
};

inline std::string lower(std::string s) {
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A header of a journal entry, by case-insensitive name; nullopt when the request did not carry it.
inline std::optional<std::string> header_of(const json& entry, const std::string& name) {
    // Headers are stored as [name, value] pairs; when a name occurs twice, the first value is
    // returned.
    for (const auto& h : entry["headers"])
        if (lower(h[0].get<std::string>()) == lower(name)) return h[1].get<std::string>();
    return std::nullopt;
}

inline size_t count_path(const json& entries, const std::string& path) {
    return static_cast<size_t>(
        std::count_if(entries.begin(), entries.end(), [&](const json& e) { return e["path"] == path; }));
}

class ApiTest : public ::testing::Test {
  protected:
    test_support::DevService& svc = ServiceEnv::service();

    // Order matters: the reset service supplies the address and certificate path, and both are in
    // the environment before the configuration and the client are built. The client comes last
    // because it is given *config_.
    void SetUp() override {
        ASSERT_TRUE(svc.running());
        ASSERT_TRUE(svc.reset());
        home_ = std::make_unique<TempHome>();
        ::setenv("NBL_SITE_URL", svc.base_url().c_str(), 1);
        ::setenv("NBL_CA_BUNDLE", svc.ca_path().c_str(), 1);
        config_ = std::make_unique<core::Config>();
        api_ = make_client();
    }
    // Releases in reverse order, so the client is gone before the configuration it was given.
    void TearDown() override {
        api_.reset();
        config_.reset();
        home_.reset();
        ::unsetenv("NBL_SITE_URL");
        ::unsetenv("NBL_CA_BUNDLE");
    }

    std::unique_ptr<api::ApiClient> make_client() {
        // The callback captures the fixture and may run on any thread that uses the client, hence
        // the lock.
        return std::make_unique<api::ApiClient>(*config_, [this](const std::string& line) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(line);
        });
    }

    api::ApiClient& api() { return *api_; }
    core::Config& config() { return *config_; }
    std::vector<std::string> log_lines() {
        std::lock_guard lock(log_mutex_);
        return log_;
    }

    // Empties the journal after the login, so tests count only the requests they make themselves.
    void sign_in() {
        auto [ok, error] = api().login(svc.demo().email, svc.demo().password);
        ASSERT_TRUE(ok) << error;
        ASSERT_FALSE(config().get_string("jwt").empty());
        ASSERT_TRUE(svc.clear_journal());
    }

    // An unavailable journal fails the test but still yields an array, so callers can loop over
    // it.
    json journal(const std::string& prefix = "") {
        json j = svc.journal(prefix);
        EXPECT_TRUE(j.is_array()) << "journal unavailable: " << svc.error();
        return j.is_array() ? j : json::array();
    }

    // The one journal entry for `path`; fails the test when there is not exactly one.
    json only(const std::string& path) {
        json found = json::array();
        for (const auto& e : journal())
            if (e["path"] == path) found.push_back(e);
        EXPECT_EQ(found.size(), 1u) << "requests to " << path << ": " << found.dump();
        return found.empty() ? json::object() : found[0];
    }

  private:
    std::unique_ptr<TempHome> home_;
    std::unique_ptr<core::Config> config_;
    std::unique_ptr<api::ApiClient> api_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

}  // namespace nimbrel::testing
