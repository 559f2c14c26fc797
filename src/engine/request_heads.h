// Request heads of the measurement protocol, byte for byte, header order included.
#pragma once

#include <cstdint>
#include <string>

#include "engine/url.h"

namespace nimbrel::engine {

// "<Unix ms>_<uniform [0,1) with 6 decimals>": fresh for every request, so no cache can answer it.
std::string nocache_value();
// `target` with `param` appended after "&" when it already has a query, else after "?".
std::string with_param(const std::string& target, const std::string& param);

std::string download_head(const Url& url);
std::string upload_head(const Url& url, uint64_t body_size);
std::string ping_head(const Url& url, double unix_time);

}  // namespace nimbrel::engine
