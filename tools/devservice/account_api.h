#pragma once

#include <optional>

#include "account_store.h"
#include "api_message.h"
#include "service_context.h"

namespace nimbrel::devservice {

// The account JSON API below /api/mobile: sign-in with expiring bearer tokens, the server list, agent binding and
// overview, and the account's measurements.
class AccountApi {
  public:
    static constexpr const char* kPrefix = "/api/mobile/";

    explicit AccountApi(ServiceContext& ctx) : ctx_(ctx) {}

    // `req.path` starts with kPrefix.
    ApiReply handle(const ApiRequest& req);

  private:
    // The signed-in user of a request, or the 401 answer.
    std::optional<User> authenticate(const ApiRequest& req, ApiReply& error);

    ApiReply login(const ApiRequest& req);
    ApiReply refresh(const ApiRequest& req);
    ApiReply register_account(const ApiRequest& req);
    ApiReply profile(const ApiRequest& req);
    ApiReply servers(const ApiRequest& req);
    ApiReply agent_register(const ApiRequest& req);
    ApiReply agent_overview(const ApiRequest& req);
    ApiReply history(const ApiRequest& req);
    ApiReply save_measurement(const ApiRequest& req);
    ApiReply stats(const ApiRequest& req);
    ApiReply providers_top(const ApiRequest& req);
    ApiReply provider_detail(const ApiRequest& req);
    ApiReply provider_cities(const ApiRequest& req);
    ApiReply geo_city(const ApiRequest& req);
    ApiReply review_save(const ApiRequest& req);

    ServiceContext& ctx_;
};

}  // namespace nimbrel::devservice
