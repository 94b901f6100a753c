// HTTPS downloads for updates through libcurl: https only (redirects included), the server's
// certificate checked, the body capped.
#pragma once

#include <chrono>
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

// A GET; answers the response (any status) or the transfer's error text. Besides dropping a
// server that stops sending, every transfer has an overall time limit (https_time_limit), so a
// server trickling bytes cannot keep one going for ever.
std::variant<HttpsResponse, std::string> https_get(const HttpsRequest& request);

// The longest a transfer of at most `cap` bytes may take: 30 s, or the time the capped size takes
// at 64 KiB/s when that is longer (a 256 MiB download gets about 68 minutes).
std::chrono::seconds https_time_limit(std::size_t cap);

// At quit: every transfer under way ends within about a second and none starts any more.
void cancel_https_transfers();

}  // namespace kindrell
