#include "updates_curl.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <type_traits>

namespace kindrell {
namespace {

// libcurl and what it brings (TLS, LDAP, SSH and more) take tens of milliseconds to load and
// relocate, and only an update check uses them: they are loaded then, not at every start.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The library's functions, or null when it can't be loaded; loaded (and set up) once.
const Curl* curl_library() {
  static const Curl* const loaded = []() -> const Curl* {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static Curl api;
    const auto find = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(library, name));
      return slot != nullptr;
    };
    const bool found =
        find(api.global_init, "curl_global_init") && find(api.easy_init, "curl_easy_init") &&
        find(api.easy_cleanup, "curl_easy_cleanup") && find(api.easy_setopt, "curl_easy_setopt") &&
        find(api.easy_getinfo, "curl_easy_getinfo") &&
        find(api.easy_perform, "curl_easy_perform") &&
        find(api.easy_strerror, "curl_easy_strerror") &&
        find(api.slist_append, "curl_slist_append") &&
        find(api.slist_free_all, "curl_slist_free_all");
    if (!found || api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &api;
  }();
  return loaded;
}

struct Transfer {
  const Curl* api = nullptr;
  const HttpsRequest* request = nullptr;
  CURL* curl = nullptr;
  HttpsResponse response;
  std::optional<std::uint64_t> total;
  bool started = false;
  std::optional<std::string> stop;  // why the transfer was cut short
};

// Set once, at quit.
std::atomic<bool> cancelled{false};

constexpr char kCancelled[] = "the download was stopped: Kindrell is quitting";

// libcurl calls this about once a second even while nothing arrives.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancelled.load() ? 1 : 0;
}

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
    t.api->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.response.status);
    // The body of a failed request is of no use: stop at once.
    if (!is_success(t.response.status)) return CURL_WRITEFUNC_ERROR;
    curl_off_t length = -1;
    t.api->easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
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

std::chrono::seconds https_time_limit(std::size_t cap) {
  constexpr std::size_t kSlowestRate = 64 * 1024;  // bytes a second
  return std::max(std::chrono::seconds(30), std::chrono::seconds(cap / kSlowestRate + 1));
}

void cancel_https_transfers() {
  cancelled = true;
}

std::variant<HttpsResponse, std::string> https_get(const HttpsRequest& request) {
  if (!request.url.starts_with("https://")) return std::string("only https addresses are used");
  if (cancelled) return std::string(kCancelled);
  const Curl* api = curl_library();
  if (!api) return std::string("the download couldn't start: libcurl is missing");

  const std::unique_ptr<CURL, void (*)(CURL*)> curl(api->easy_init(), api->easy_cleanup);
  if (!curl) return std::string("the download couldn't start");
  Transfer t;
  t.api = api;
  t.request = &request;
  t.curl = curl.get();
  char error[CURL_ERROR_SIZE] = "";
  const std::string accept = "Accept: " + request.accept;
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      api->slist_append(nullptr, accept.c_str()), api->slist_free_all);
  CURL* c = curl.get();
  api->easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // https for the first request and for every redirect; the certificate and its name checked.
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  api->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  api->easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) api->easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  api->easy_setopt(c, CURLOPT_USERAGENT, "Kindrell/" KINDRELL_VERSION);
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stops sending ends the download rather than hanging it.
  api->easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  api->easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  // ...and one that keeps sending a trickle ends it too.
  api->easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(https_time_limit(request.cap).count()));
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api->easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api->easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode code = api->easy_perform(c);
  if (t.stop) return *t.stop;
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::string(kCancelled);
  if (t.response.status == 0) api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (code != CURLE_OK && !(t.started && !is_success(t.response.status))) {
    return std::string(*error ? error : api->easy_strerror(code));
  }
  if (!is_success(t.response.status)) t.response.body.clear();
  return std::move(t.response);
}

}  // namespace kindrell
