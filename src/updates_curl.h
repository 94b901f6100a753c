// HTTPS downloads for updates through libcurl: https only (redirects included), the server's
// certificate checked, the body capped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace kindrell {

struct HttpsRequest {
  std::string url;
  std::string accept;
  std::string ca_file;  // empty: the system's certificates
  std::size_t cap = 0;  // the most body bytes taken
  // Each chunk as it arrives, with the announced length when there is one.
  std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)> progress;
};

struct HttpsResponse {
  long status = 0;
  std::string body;  // empty unless the status is 2xx
};

// A GET; answers the response (any status) or the transfer's error text.
std::variant<HttpsResponse, std::string> https_get(const HttpsRequest& request);

}  // namespace kindrell
