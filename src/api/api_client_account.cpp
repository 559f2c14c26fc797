// The account's data: each operation is one route of the account API.
#include "api/api_client.h"
#include "api/url.h"

namespace nimbrel::api {

Reply ApiClient::profile() {
    return request("GET", "auth/profile");
}

Reply ApiClient::history(int limit, int page) {
    return request("GET", "measurement/history?limit=" + std::to_string(limit) + "&page=" + std::to_string(page));
}

Reply ApiClient::stats(int days) {
    return request("GET", "measurement/stats?period=" + std::to_string(days));
}

Reply ApiClient::providers(int limit, const std::string& city, const std::string& network_type) {
    std::string route = "providers/top?limit=" + std::to_string(limit) + "&type=" + encode_component(network_type);
    if (!city.empty()) route += "&city=" + encode_component(city);
    return request("GET", route);
}

Reply ApiClient::provider_detail(long long provider_id) {
    return request("GET", "providers/detail?id=" + std::to_string(provider_id));
}

Reply ApiClient::cities(const std::string& network_type) {
    // The service reads the type under both names; it goes in as given.
    return request("GET", "providers/cities?type=" + network_type + "&network_type=" + network_type);
}

Reply ApiClient::geo_city() {
    return request("GET", "geo/city");
}

Reply ApiClient::save_measurement(const Json& payload) {
    return request("POST", "measurement/save", payload, 20);
}

Reply ApiClient::review_save(const Json& payload) {
    return request("POST", "review/save", payload, 20);
}

}  // namespace nimbrel::api
