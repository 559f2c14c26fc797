#pragma once

#include "api_message.h"
#include "service_context.h"

namespace nimbrel::devservice {

// The test-facing admin API below /__admin/ on the API port: journal, faults, settings, reset, and the admin
// operations. Every call must carry X-Admin-Token with the token the service wrote to DIR/admin.token.
class AdminApi {
  public:
    static constexpr const char* kPrefix = "/__admin/";

    explicit AdminApi(ServiceContext& ctx) : ctx_(ctx) {}

    ApiReply handle(const ApiRequest& req);

  private:
    ApiReply journal(const ApiRequest& req);
    ApiReply faults(const ApiRequest& req, const std::string& rest);
    ApiReply settings(const ApiRequest& req);
    ApiReply reset();
    ApiReply op(const ApiRequest& req, const std::string& name);

    ServiceContext& ctx_;
};

}  // namespace nimbrel::devservice
