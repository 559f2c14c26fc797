#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel::devservice {

class AccountStore;
class MonitorStore;
class ReleaseStore;

struct AdminResult {
    int status = 200;  // 200, or 400 / 404 with {"error": ...}
    nlohmann::json body;
};

// The operations shared by the admin command line and the admin HTTP API: seeding the demo account, accounts
// and keys, queueing commands, publishing releases, token lifetimes, and the listings.
class AdminOps {
  public:
    static constexpr const char* kDemoEmail = "demo@nimbrel.example";

    // `origin` ("https://127.0.0.1:PORT", or empty when the service is not running) prefixes download URLs.
    AdminOps(AccountStore& accounts, MonitorStore& monitor, ReleaseStore& releases, std::string origin)
        : accounts_(accounts), monitor_(monitor), releases_(releases), origin_(std::move(origin)) {}

    // `name` is one of the commands listed in tools/devservice/README.md; `args` a JSON object.
    AdminResult run(const std::string& name, const nlohmann::json& args);

    // A fresh random password for the demo account each time (only its hash is stored); the key is kept.
    nlohmann::json seed_demo();

  private:
    AccountStore& accounts_;
    MonitorStore& monitor_;
    ReleaseStore& releases_;
    std::string origin_;
};

}  // namespace nimbrel::devservice
