// Sign-in from the window: account sign-in with binding, binding by API key, going on without an account, and
// the background check of a stored sign-in at start. The network work runs on worker threads and answers
// through the event queue.
#pragma once

#include <QString>
#include <functional>
#include <string>

namespace nimbrel::core {
class Config;
class EventQueue;
}  // namespace nimbrel::core
namespace nimbrel::api {
class ApiClient;
}
namespace nimbrel::screens {
class AuthScreen;
}

namespace nimbrel::app {

class BackgroundThreads;

struct SignInDeps {
    core::Config& cfg;
    api::ApiClient& api;
    core::EventQueue& msgs;
    BackgroundThreads& threads;
    bool is_agent;
    std::function<screens::AuthScreen*()> screen;
    std::function<void()> show_shell;
    std::function<void(const QString& title, const QString& message, const std::string& kind)> toast;
};

class SignIn {
  public:
    explicit SignIn(SignInDeps deps);

    void do_login();
    void do_key_connect();
    void continue_without_account();
    // On a worker thread.
    void _silent_auth_check();

    void on_auth_ok();
    void on_auth_error(const std::string& message);
    // A sign-in or key connection is on its way; until it answers, Return and the button start no other.
    bool busy() const { return busy_; }

  private:
    SignInDeps d_;
    bool busy_ = false;
};

}  // namespace nimbrel::app
