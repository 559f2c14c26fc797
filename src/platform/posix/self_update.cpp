#include <unistd.h>

#include "platform/platform.h"
#include "platform/self_update.h"

namespace nimbrel::platform {

long process_id() {
    return static_cast<long>(::getpid());
}

bool open_url(const std::string& url) {
    // Only web addresses: xdg-open would also run local files and other handlers.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
    return spawn_detached("/usr/bin/xdg-open", {url});
}

// Linux builds are replaced by the system's package manager, never by swapping the running file.
std::filesystem::path self_update_target() {
    return {};
}

std::filesystem::path self_update_file() {
    return {};
}

bool verify_same_publisher(const std::filesystem::path&, const std::filesystem::path&, std::string* why) {
    if (why) *why = "проверка подписи недоступна в этой системе";
    return false;
}

bool start_powershell_script(const std::filesystem::path&) {
    return false;
}

}  // namespace nimbrel::platform
