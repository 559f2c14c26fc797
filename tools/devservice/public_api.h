#pragma once

#include <string>

#include "api_message.h"
#include "service_context.h"

namespace nimbrel::devservice {

// The public API /api.php?action=get-servers|submit-result. A submitted result must carry X-SIGNATURE, the
// HMAC-SHA-256 of its canonical string keyed with the API key.
class PublicApi {
  public:
    static constexpr const char* kPath = "/api.php";
    // Signatures whose signing time is further than this from the service's clock are refused as replays.
    static constexpr int64_t kMaxClockSkew = 600;

    explicit PublicApi(ServiceContext& ctx) : ctx_(ctx) {}

    ApiReply handle(const ApiRequest& req);

  private:
    ApiReply get_servers(const ApiRequest& req);
    ApiReply submit_result(const ApiRequest& req);

    ServiceContext& ctx_;
};

// "dl=%.2f:ul=%.2f:ping=%.2f:jitter=%.2f:timestamp=%s"
std::string canonical_result_string(double dl, double ul, double ping, double jitter, const std::string& timestamp);

}  // namespace nimbrel::devservice
