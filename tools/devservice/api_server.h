#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "account_api.h"
#include "admin_api.h"
#include "fault_table.h"
#include "monitor_api.h"
#include "public_api.h"
#include "service_context.h"
#include "tls_material.h"
#include "updates_api.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbrel::devservice {

// The HTTPS server of the API port (cpp-httplib): journals each request, applies the faults set for its endpoint,
// and hands it to the account, monitoring, public, updates or admin handlers.
class ApiServer {
  public:
    ApiServer(ServiceContext& ctx, const TlsMaterial& tls);
    ~ApiServer();

    // Binds 127.0.0.1:port (0: any free port); returns the port, or -1 with `error`.
    int bind(int port, std::string& error);
    // Serves until stop(); blocks.
    void run();
    // Waits (bounded) until run() accepts connections, so an early stop() cannot be missed.
    bool wait_until_running() const;
    void stop();

  private:
    void dispatch(const httplib::Request& req, httplib::Response& res);
    ApiReply route(const ApiRequest& req);
    void write_reply(const httplib::Request& req, httplib::Response& res, ApiReply reply,
                     const std::optional<Fault>& fault);
    // Sleeps in short slices; false when the service is stopping.
    bool pause(int ms) const;

    ServiceContext& ctx_;
    std::unique_ptr<httplib::SSLServer> server_;
    AccountApi account_;
    MonitorApi monitor_;
    PublicApi public_;
    UpdatesApi updates_;
    AdminApi admin_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace nimbrel::devservice
