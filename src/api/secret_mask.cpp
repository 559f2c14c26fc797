#include "api/secret_mask.h"

#include <algorithm>
#include <array>

#include "api/url.h"

namespace nimbrel::api {

// Each rule below is one left-to-right pass that never looks back, so masking a text costs time in proportion to
// its length whatever the service sends (a backtracking pattern matcher recurses per character and overflows the
// stack on long texts).

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// `word` (lower case) at `pos` of `text`, compared without regard to ASCII case.
bool word_at(std::string_view text, size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(text[pos + i]) != word[i]) return false;
    return true;
}

size_t skip_spaces(std::string_view text, size_t pos) {
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
    return pos;
}

size_t name_end(std::string_view text, size_t pos) {
    while (pos < text.size() && is_name_char(text[pos]))
        ++pos;
    return pos;
}

// Words that mark a name as carrying a credential: access/refresh/agent tokens, API keys, passwords, secrets.
constexpr std::array<std::string_view, 7> SECRET_WORDS = {"token", "key",    "password",     "passwd",
                                                          "pwd",   "secret", "authorization"};
constexpr std::array<std::string_view, 5> SECRET_HEADERS = {"authorization", "x-api-key", "x-agent-token", "cookie",
                                                            "set-cookie"};

std::string replace_known(std::string_view text, const std::string& needle) {
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t pos; (pos = text.find(needle, from)) != std::string_view::npos; from = pos + needle.size()) {
        out.append(text.substr(from, pos - from));
        out.append(MASK);
    }
    out.append(text.substr(from));
    return out;
}

// "Authorization: …", "X-API-KEY: …", "Cookie: …" anywhere: the rest of the line.
std::string mask_header_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t name = 0;
        for (auto h : SECRET_HEADERS)
            if (word_at(text, i, h)) name = std::max(name, h.size());
        size_t colon = name ? skip_spaces(text, i + name) : 0;
        if (!name || colon >= text.size() || text[colon] != ':') {
            out += text[i++];
            continue;
        }
        size_t value = skip_spaces(text, colon + 1);
        out.append(text.substr(i, value - i));
        out.append(MASK);
        while (value < text.size() && text[value] != '\r' && text[value] != '\n')
            ++value;
        i = value;
    }
    return out;
}

// "Bearer <token>" anywhere.
std::string mask_bearer(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t token = word_at(text, i, "bearer") ? skip_spaces(text, i + 6) : 0;
        auto in_token = [&](size_t k) {
            char c = text[k];
            return !is_space(c) && c != '"' && c != '\'' && c != ',' && c != ';';
        };
        if (!token || token == i + 6 || token >= text.size() || !in_token(token)) {
            out += text[i++];
            continue;
        }
        out.append(text.substr(i, token - i));
        out.append(MASK);
        while (token < text.size() && in_token(token))
            ++token;
        i = token;
    }
    return out;
}

// `name=value` at the start or after "?", "&", ";" or white space, where the name speaks of a credential.
std::string mask_parameters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    bool at_boundary = true;  // position 0, or just after a delimiter that no earlier match consumed
    while (i < text.size()) {
        size_t end = at_boundary ? name_end(text, i) : i;
        if (end > i && end < text.size() && text[end] == '=' && names_a_secret(text.substr(i, end - i))) {
            out.append(text.substr(i, end + 1 - i));
            out.append(MASK);
            size_t value = end + 1;
            while (value < text.size()) {
                char c = text[value];
                if (is_space(c) || c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ',' ||
                    c == ';')
                    break;
                ++value;
            }
            i = value;
            at_boundary = false;
            continue;
        }
        char c = text[i++];
        out += c;
        at_boundary = c == '?' || c == '&' || c == ';' || is_space(c);
    }
    return out;
}

// The end of the JSON string whose opening quote is at `open`, or npos when it does not end (a backslash before a
// line break ends nothing either).
size_t json_string_end(std::string_view text, size_t open) {
    for (size_t k = open + 1; k < text.size(); ++k) {
        if (text[k] == '"') return k;
        if (text[k] == '\\') {
            if (k + 1 >= text.size() || text[k + 1] == '\n' || text[k + 1] == '\r') return std::string_view::npos;
            ++k;
        }
    }
    return std::string_view::npos;
}

// `"name": "value"` where the name speaks of a credential: the value becomes "***".
std::string mask_json_fields(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            size_t end = name_end(text, i + 1);
            if (end > i + 1 && end < text.size() && text[end] == '"' &&
                names_a_secret(text.substr(i + 1, end - i - 1))) {
                size_t colon = skip_spaces(text, end + 1);
                size_t open = colon < text.size() && text[colon] == ':' ? skip_spaces(text, colon + 1) : text.size();
                size_t close =
                    open < text.size() && text[open] == '"' ? json_string_end(text, open) : std::string_view::npos;
                if (close != std::string_view::npos) {
                    out.append(text.substr(i, open - i));
                    out.append("\"***\"");
                    i = close + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

}  // namespace

bool names_a_secret(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i)
        for (auto w : SECRET_WORDS)
            if (word_at(name, i, w)) return true;
    return false;
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::string> forms;
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        forms.push_back(s);
        forms.push_back(encode_component(s));
        forms.push_back(form_encode(s));
    }
    // Longer forms first, so a secret that contains another is masked whole.
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out(text);
    for (const auto& f : forms)
        out = replace_known(out, f);
    out = mask_header_lines(out);
    out = mask_bearer(out);
    out = mask_parameters(out);
    return mask_json_fields(out);
}

}  // namespace nimbrel::api
