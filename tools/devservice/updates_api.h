#pragma once

#include "api_message.h"
#include "service_context.h"

namespace nimbrel::devservice {

// The updates API /api_updates.php?action=check and the release files below /downloads/.
class UpdatesApi {
  public:
    static constexpr const char* kPath = "/api_updates.php";
    static constexpr const char* kDownloads = "/downloads/";

    explicit UpdatesApi(ServiceContext& ctx) : ctx_(ctx) {}

    ApiReply handle(const ApiRequest& req);
    ApiReply download(const ApiRequest& req);

  private:
    ServiceContext& ctx_;
};

}  // namespace nimbrel::devservice
