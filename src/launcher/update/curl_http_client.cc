#include "update/curl_http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace morvena {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr char kUserAgent[] = "morvena-launcher";
constexpr int kMaxRequests = 10;  // the first and 9 redirects
constexpr seconds kSetupTimeout{30};
constexpr seconds kHandshakeTimeout{10};
constexpr seconds kRequestTimeout{120};
constexpr long kStallSeconds = 30;

// libcurl's own connect timeout spans resolving, connecting, the proxy
// tunnel and the TLS handshake together. We want 30 s until the handshake
// begins and 10 s for the handshake itself, so OpenSSL's info callback marks
// when a handshake starts and ends, libcurl's pre-request callback marks the
// connection ready (new or reused), the progress callback (called at least
// once a second) enforces both bounds, and libcurl's connect timeout is only
// the backstop for their sum.
constexpr seconds kConnectBackstop = kSetupTimeout + kHandshakeTimeout;

void GlobalInitOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// The upper-case variable, or the lower-case one when that is unset or empty.
std::string EnvEither(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string EnvNonEmpty(const char* name) { return EnvEither(name, name); }

// What one request's connection set-up has reached; shared by the progress
// callback and OpenSSL's info callback, which knows no request, only its
// SSL_CTX.
struct SetupClock {
  Clock::time_point request_start;
  bool ready = false;  // connected (or reused) and about to send
  bool handshake_begun = false;
  bool in_handshake = false;
  Clock::time_point handshake_start;
  const char* timed_out = nullptr;  // why we aborted, when we did
};

int SetupClockIndex() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void OnTlsInfo(const SSL* ssl, int where, int) {
  auto* clock = static_cast<SetupClock*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SetupClockIndex()));
  // Once the request is under way, TLS 1.3 post-handshake messages are the
  // stall bound's business, not the handshake's.
  if (clock == nullptr || clock->ready) return;
  if (where & SSL_CB_HANDSHAKE_START) {
    clock->handshake_begun = true;
    clock->in_handshake = true;
    clock->handshake_start = Clock::now();
  }
  if (where & SSL_CB_HANDSHAKE_DONE) clock->in_handshake = false;
}

int OnConnectionReady(void* clock, char*, char*, int, int) {
  static_cast<SetupClock*>(clock)->ready = true;
  return CURL_PREREQFUNC_OK;
}

CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* clock) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_ex_data(ctx, SetupClockIndex(), clock);
  SSL_CTX_set_info_callback(ctx, OnTlsInfo);
  return CURLE_OK;
}

// One request of a redirect chain, as the callbacks see it.
struct Transfer {
  CURL* curl = nullptr;
  SetupClock* clock = nullptr;
  std::size_t max_body = 0;
  long status = 0;
  bool final_headers = false;  // a non-1xx header block has ended
  bool skipped_body = false;   // we stopped a non-200 answer at its body
  bool too_large = false;
  std::string body;
};

int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(data);
  SetupClock& clock = *t->clock;
  const Clock::time_point now = Clock::now();
  if (clock.in_handshake && now - clock.handshake_start > kHandshakeTimeout) {
    clock.timed_out = "TLS handshake timed out after 10 s";
    return 1;
  }
  if (!clock.ready && !clock.handshake_begun &&
      now - clock.request_start > kSetupTimeout) {
    clock.timed_out = "connection not established after 30 s";
    return 1;
  }
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* transfer) {
  auto* t = static_cast<Transfer*>(transfer);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->status = code;
      t->final_headers = true;
    }
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* transfer) {
  auto* t = static_cast<Transfer*>(transfer);
  const size_t n = size * count;
  if (n == 0) return 0;
  if (t->status != 200) {
    t->skipped_body = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (n > t->max_body - t->body.size()) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  return n;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// libcurl's texts begin in capitals ("Could not resolve host"); ours are in
// lower case, but an acronym ("SSL peer certificate") stays as it is.
std::string LowerFirst(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error RequestError(const std::string& url, std::string_view what) {
  return Error{"GET " + url + ": " + std::string(what)};
}

// The parts of `url` we decide on: its scheme, and the form it takes as a
// Referer (no fragment, no user name or password).
struct UrlParts {
  std::string scheme;
  std::string referer;
};

Result<UrlParts> ParseUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(),
                                                        curl_url_cleanup);
  if (!u) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0)) {
    return Fail(LowerFirst(curl_url_strerror(rc)));
  }
  UrlParts parts;
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
    parts.scheme = text;
    curl_free(text);
  }
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) {
    parts.referer = text;
    curl_free(text);
  }
  return parts;
}

// One request's answer: the final response, or where it sends us next.
struct Hop {
  HttpResponse response;
  std::string location;
};

}  // namespace

struct CurlHttpClient::Impl {
  CURL* curl = nullptr;
  // Empty values remove libcurl's own "Accept" and "Proxy-Connection".
  curl_slist* headers = nullptr;
  curl_slist* proxy_headers = nullptr;
  SetupClock clock;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(proxy_headers);
  }

  Result<Hop> Fetch(const std::string& url, const std::string& referer,
                    std::size_t max_body, Clock::time_point deadline);
  void SetOptions(const std::string& url, const std::string& scheme,
                  const std::string& referer, Transfer& t,
                  Clock::duration remaining);
};

void CurlHttpClient::Impl::SetOptions(const std::string& url,
                                      const std::string& scheme,
                                      const std::string& referer, Transfer& t,
                                      Clock::duration remaining) {
  // Reset keeps the connection cache, so a host is reached once per run.
  curl_easy_reset(curl);
  errbuf[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);

  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXYHEADER, proxy_headers);
  if (!referer.empty()) {
    curl_easy_setopt(curl, CURLOPT_REFERER, referer.c_str());
  }

  // Each hop picks its own proxy; an empty proxy or no-proxy list keeps
  // libcurl from reading the environment in its own way.
  const std::string proxy = scheme == "https"
                                ? EnvEither("HTTPS_PROXY", "https_proxy")
                                : EnvEither("HTTP_PROXY", "http_proxy");
  const std::string no_proxy = EnvEither("NO_PROXY", "no_proxy");
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = EnvNonEmpty("SSL_CERT_FILE");
  const std::string ca_dir = EnvNonEmpty("SSL_CERT_DIR");
  if (!ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, ca_file.c_str());
  }
  if (!ca_dir.empty()) {  // OpenSSL splits the list at ':'
    curl_easy_setopt(curl, CURLOPT_CAPATH, ca_dir.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, ca_dir.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &clock);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnectionReady);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &clock);

  const long remaining_ms = std::max<long>(
      1,
      std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, remaining_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(kConnectBackstop.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
}

Result<Hop> CurlHttpClient::Impl::Fetch(const std::string& url,
                                        const std::string& referer,
                                        std::size_t max_body,
                                        Clock::time_point deadline) {
  Result<UrlParts> parts = ParseUrl(url);
  if (!parts) return std::unexpected(RequestError(url, parts.error().message));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return std::unexpected(RequestError(
        url, "unsupported protocol scheme \"" + parts->scheme + "\""));
  }
  const Clock::time_point now = Clock::now();
  if (now >= deadline) {
    return std::unexpected(RequestError(url, "request took longer than 120 s"));
  }

  Transfer t;
  t.curl = curl;
  t.clock = &clock;
  t.max_body = max_body;
  clock = SetupClock{};
  clock.request_start = now;
  SetOptions(url, parts->scheme, referer, t, deadline - now);
  const CURLcode rc = curl_easy_perform(curl);

  std::string what;
  if (clock.timed_out != nullptr) {
    what = clock.timed_out;
  } else if (t.too_large) {
    what = "response body exceeds " + std::to_string(max_body) + " bytes";
  } else if (rc != CURLE_OK && !t.skipped_body) {
    what =
        LowerFirst(errbuf[0] != '\0' ? errbuf.data() : curl_easy_strerror(rc));
  }
  // Before the final answer's headers there is no response to speak of.
  if (!t.final_headers) {
    return std::unexpected(
        RequestError(url, what.empty() ? "no response" : what));
  }

  Hop hop;
  hop.response.status = static_cast<int>(t.status);
  if (IsRedirect(t.status)) {
    const char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr && *location != '\0') {
      hop.location = location;
      return hop;
    }
  }
  if (t.status != 200) {
    hop.response.body = std::string();
  } else if (!what.empty()) {
    hop.response.body = std::unexpected(RequestError(url, what));
  } else {
    hop.response.body = std::move(t.body);
  }
  return hop;
}

CurlHttpClient::CurlHttpClient() : impl_(std::make_unique<Impl>()) {
  GlobalInitOnce();
  impl_->curl = curl_easy_init();
  impl_->headers = curl_slist_append(nullptr, "Accept:");
  impl_->proxy_headers = curl_slist_append(nullptr, "Proxy-Connection:");
}

CurlHttpClient::~CurlHttpClient() = default;

Result<HttpResponse> CurlHttpClient::Get(const std::string& url,
                                         std::size_t max_body) {
  if (impl_->curl == nullptr || impl_->headers == nullptr ||
      impl_->proxy_headers == nullptr) {
    return std::unexpected(RequestError(url, "cannot start libcurl"));
  }
  const Clock::time_point deadline = Clock::now() + kRequestTimeout;
  std::string current = url;
  std::string referer;
  for (int request = 1;; ++request) {
    Result<Hop> hop = impl_->Fetch(current, referer, max_body, deadline);
    if (!hop) return std::unexpected(hop.error());
    if (hop->location.empty()) return std::move(hop->response);
    if (request == kMaxRequests) {
      return std::unexpected(
          RequestError(current, "stopped after 10 redirects"));
    }
    // The Referer never leaks an https address to a plain http one.
    Result<UrlParts> from = ParseUrl(current);
    Result<UrlParts> to = ParseUrl(hop->location);
    referer.clear();
    if (from && !(from->scheme == "https" && to && to->scheme == "http")) {
      referer = from->referer;
    }
    current = hop->location;
  }
}

}  // namespace morvena
