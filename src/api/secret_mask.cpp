#include "api/secret_mask.h"

#include <algorithm>
#include <regex>

#include "api/url.h"

namespace nimbrel::api {

namespace {

void replace_all(std::string& text, std::string_view needle) {
    if (needle.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
        text.replace(pos, needle.size(), MASK);
        pos += MASK.size();
    }
}

// Words that mark a name as carrying a credential: access/refresh/agent tokens, API keys, passwords, secrets.
constexpr const char* kSecretWords = "token|key|password|passwd|pwd|secret|authorization";
std::string secret_name() {
    return std::string(R"([A-Za-z0-9_\-]*(?:)") + kSecretWords + R"()[A-Za-z0-9_\-]*)";
}

const std::vector<std::pair<std::regex, std::string>>& rules() {
    static const std::vector<std::pair<std::regex, std::string>> list = [] {
        const auto flags = std::regex::ECMAScript | std::regex::icase;
        std::vector<std::pair<std::regex, std::string>> r;
        r.emplace_back(
            std::regex(R"((authorization|x-api-key|x-agent-token|cookie|set-cookie)(\s*:\s*)[^\r\n]*)", flags),
            "$1$2***");
        r.emplace_back(std::regex(R"((bearer\s+)[^\s"',;]+)", flags), "$1***");
        r.emplace_back(std::regex(R"((^|[?&;\s])()" + secret_name() + R"()=[^&#\s"'<>,;]*)", flags), "$1$2=***");
        r.emplace_back(std::regex(R"x(("()x" + secret_name() + R"x()"\s*:\s*)"(?:[^"\\]|\\.)*")x", flags), "$1\"***\"");
        return r;
    }();
    return list;
}

}  // namespace

bool names_a_secret(std::string_view name) {
    static const std::regex pattern(kSecretWords, std::regex::ECMAScript | std::regex::icase);
    return std::regex_search(name.begin(), name.end(), pattern);
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    std::vector<std::string> forms;
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        forms.push_back(s);
        forms.push_back(encode_component(s));
        forms.push_back(form_encode(s));
    }
    // Longer forms first, so a secret that contains another is masked whole.
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& f : forms)
        replace_all(out, f);
    for (const auto& [pattern, replacement] : rules())
        out = std::regex_replace(out, pattern, replacement);
    return out;
}

}  // namespace nimbrel::api
