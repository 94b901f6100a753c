#include "updates_curl.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kindrell {
namespace {

struct Transfer {
  const HttpsRequest* request = nullptr;
  CURL* curl = nullptr;
  HttpsResponse response;
  std::optional<std::uint64_t> total;
  bool started = false;
  std::optional<std::string> stop;  // why the transfer was cut short
};

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

std::string too_large(std::size_t cap) {
  return "the update server sent more than " + std::to_string(cap) + " bytes";
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.started) {
    t.started = true;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    // The body of a failed request is of no use: stop at once.
    if (!is_success(t.response.status)) return CURL_WRITEFUNC_ERROR;
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) t.total = static_cast<std::uint64_t>(length);
    if (t.total && *t.total > t.request->cap) {
      t.stop = too_large(t.request->cap);
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (n > t.request->cap - t.response.body.size()) {
    t.stop = too_large(t.request->cap);
    return CURL_WRITEFUNC_ERROR;
  }
  t.response.body.append(data, n);
  if (t.request->progress) t.request->progress(n, t.total);
  return n;
}

}  // namespace

std::variant<HttpsResponse, std::string> https_get(const HttpsRequest& request) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!request.url.starts_with("https://")) return std::string("only https addresses are used");

  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::string("the download couldn't start");
  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  char error[CURL_ERROR_SIZE] = "";
  const std::string accept = "Accept: " + request.accept;
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, accept.c_str()), curl_slist_free_all);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // https for the first request and for every redirect; the certificate and its name checked.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Kindrell/" KINDRELL_VERSION);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stops sending ends the download rather than hanging it.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode code = curl_easy_perform(c);
  if (t.stop) return *t.stop;
  if (t.response.status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (code != CURLE_OK && !(t.started && !is_success(t.response.status))) {
    return std::string(*error ? error : curl_easy_strerror(code));
  }
  if (!is_success(t.response.status)) t.response.body.clear();
  return std::move(t.response);
}

}  // namespace kindrell
