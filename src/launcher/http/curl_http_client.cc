#include "http/curl_http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/sys_path.h"
#include "http/address.h"
#include "http/body_reader.h"
#include "http/curl_text.h"
#include "http/redirect.h"
#include "http/request_clock.h"
#include "http/response_head.h"
#include "http/trusted_roots.h"

namespace morvena {
namespace {

using std::chrono::milliseconds;

constexpr char kUserAgent[] = "morvena-launcher";
constexpr int kMaxRequests = 10;  // the first and 9 redirects
// A hop that moves less than a byte a second for this long has stalled and
// fails, whatever its budget still holds.
constexpr long kStallLimitSeconds = 30;

// libcurl's own connect timeout spans resolving, connecting, the proxy
// tunnel and the TLS handshake together, and its overall timeout has only
// its own text. The progress callback (called at least once a second)
// enforces our bounds with our texts; libcurl's are only backstops.
constexpr std::chrono::seconds kConnectBackstop = kSetupBound + kHandshakeBound;
constexpr milliseconds kDeadlineBackstop{2000};

void GlobalInitOnce() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// The upper-case variable, or the lower-case one when that is unset or empty.
// getenv's strings end at their only NUL, so nothing is cut on the way back.
std::string EnvEither(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string EnvNonEmpty(const char* name) { return EnvEither(name, name); }

bool PathExists(const std::string& path) {
  struct stat st;
  return StatPath(path, &st) == 0;
}

// A C string for libcurl, or none for an empty text.
const char* OrNull(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

int ClockIndex() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's info callback knows no request, only its SSL_CTX, which carries
// the clock.
void OnTlsInfo(const SSL* ssl, int where, int) {
  auto* clock = static_cast<RequestClock*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ClockIndex()));
  // Once the request is under way, TLS 1.3 post-handshake messages are the
  // stall bound's business, not the handshake's.
  if (clock == nullptr || clock->ready) return;
  if (where & SSL_CB_HANDSHAKE_START) {
    clock->handshake_begun = true;
    clock->in_handshake = true;
    clock->handshake_start = SteadyClock::now();
  }
  if (where & SSL_CB_HANDSHAKE_DONE) clock->in_handshake = false;
}

CURLcode OnSslCtx(CURL*, void* ssl_ctx, void* clock) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_ex_data(ctx, ClockIndex(), clock);
  SSL_CTX_set_info_callback(ctx, OnTlsInfo);
  return CURLE_OK;
}

// libcurl's pre-request callback: the connection is ready, new or reused.
int OnConnectionReady(void* clock, char*, char*, int, int) {
  static_cast<RequestClock*>(clock)->ready = true;
  return CURL_PREREQFUNC_OK;
}

// A redirect's body is read and dropped, so that its connection can carry
// the next request. Real ones are a few hundred bytes sent with the head, and
// libcurl hands over up to 16 KiB at once. A longer or slower one is not worth
// the wait: it costs the connection instead, as any other answer's body does.
constexpr std::size_t kMaxDrainBytes = 16 * 1024;
constexpr milliseconds kDrainTime{1000};

// One request of a redirect chain, as the callbacks see it.
struct Transfer {
  CURL* curl = nullptr;
  RequestClock* clock = nullptr;
  std::size_t max_body = 0;
  BodySink* sink = nullptr;
  long status = 0;
  bool final_headers = false;  // a non-1xx header block has ended
  ResponseHead head;
  std::optional<BodyReader> body;       // for a 200 answer
  bool draining = false;                // a redirect we follow
  std::size_t drain_left = 0;           // bytes of its body we still read
  SteadyClock::time_point drain_until;  // and until when
  bool skipped_body = false;            // we stopped another answer's body
  std::optional<std::string> failure;   // why we stopped the transfer
};

int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(data);
  const SteadyClock::time_point now = SteadyClock::now();
  if (!t->failure) t->failure = PassedBound(*t->clock, now);
  if (t->failure) return 1;
  if (t->draining && now > t->drain_until) {
    t->skipped_body = true;
    return 1;
  }
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* transfer) {
  auto* t = static_cast<Transfer*>(transfer);
  const std::string_view line(data, size * count);
  if (t->final_headers) return line.size();  // trailers
  if (!EndsHeaderBlock(line)) {
    t->head.Take(line);
    return line.size();
  }
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200) {
    t->status = code;
    t->final_headers = true;
    if (code == 200) {
      t->body.emplace(t->head.content_encoding, t->max_body, *t->sink);
    } else if (WillFollow(code, t->head.location.value_or(""))) {
      t->draining = true;
      t->drain_left = kMaxDrainBytes;
      t->drain_until = SteadyClock::now() + kDrainTime;
    }
    // Any other answer's body is dropped, connection and all: it may be huge.
  }
  return line.size();
}

size_t OnBody(char* data, size_t size, size_t count, void* transfer) {
  auto* t = static_cast<Transfer*>(transfer);
  const size_t n = size * count;
  if (n == 0) return 0;
  if (t->draining && n <= t->drain_left) {
    t->drain_left -= n;
    return n;
  }
  if (!t->body) {
    t->skipped_body = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (Result<void> taken = t->body->Add(std::string_view(data, n)); !taken) {
    t->failure = taken.error().message;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

Error RequestError(std::string_view url, std::string_view what) {
  return Error{"GET " + Printable(url) + ": " + std::string(what)};
}

// One request's answer: the final response, or the request it sends us to.
struct Hop {
  HttpResponse response;
  std::optional<NextRequest> next;
};

}  // namespace

struct CurlHttpClient::Impl {
  CURL* curl = nullptr;
  // Transfers run on a multi handle, so that the waits between their
  // steps are ours to fill; it also keeps the connections between requests.
  CURLM* multi = nullptr;
  IdleWork* idle = nullptr;  // nullptr once it has nothing left to do
  // Empty values remove libcurl's own "Accept" and "Proxy-Connection".
  curl_slist* headers = nullptr;
  curl_slist* proxy_headers = nullptr;
  TrustedRoots roots;
  RequestClock clock;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  ~Impl() {
    // The handle is out of the multi handle between transfers.
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_slist_free_all(proxy_headers);
  }

  Result<Hop> Fetch(const std::string& url, const std::string& referer,
                    std::size_t max_body, BodySink& sink);
  void SetOptions(const std::string& url, const std::string& referer,
                  const std::string& proxy, Transfer& t);
  CURLcode Perform();
};

// Every text handed to libcurl here is either ours, checked to hold no
// control byte (the address, the proxy), or came from a C string (the
// environment).
void CurlHttpClient::Impl::SetOptions(const std::string& url,
                                      const std::string& referer,
                                      const std::string& proxy, Transfer& t) {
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

  // We ask for gzip in our own header and decode it ourselves, so that a
  // body cut inside its gzip stream counts as unread.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROXYHEADER, proxy_headers);
  curl_easy_setopt(curl, CURLOPT_REFERER, OrNull(referer));

  // An empty proxy or no-proxy list keeps libcurl from reading the
  // environment in its own way.
  const std::string no_proxy = EnvEither("NO_PROXY", "no_proxy");
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Set even when empty: libcurl's built-in default names one
  // distribution's bundle.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, OrNull(roots.file));
  curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, OrNull(roots.file));
  curl_easy_setopt(curl, CURLOPT_CAPATH, OrNull(roots.dir));
  curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, OrNull(roots.dir));
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, OnSslCtx);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &clock);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnectionReady);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &clock);

  const auto left = std::chrono::duration_cast<milliseconds>(
      clock.deadline - SteadyClock::now() + kDeadlineBackstop);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(kConnectBackstop.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallLimitSeconds);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
}

// curl_easy_perform's loop, with the idle work in its pauses: whenever the
// transfer has no socket ready and no timer due, one slice of the work, then
// the transfer again. So an event waits for one slice at most, and libcurl's
// timers and the progress callback that keeps our bounds run at least as
// often as they would in a plain wait. Once the work is done, the wait is
// curl_easy_perform's: up to a second, or sooner when a socket or a libcurl
// timer wants it.
CURLcode CurlHttpClient::Impl::Perform() {
  if (CURLMcode added = curl_multi_add_handle(multi, curl); added != CURLM_OK) {
    return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY
                                        : CURLE_FAILED_INIT;
  }
  CURLMcode mc = CURLM_OK;
  while (true) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK || running == 0) break;
    int events = 0;
    mc =
        curl_multi_poll(multi, nullptr, 0, idle != nullptr ? 0 : 1000, &events);
    if (mc != CURLM_OK) break;
    if (idle == nullptr || events > 0) continue;
    long due = -1;
    if (curl_multi_timeout(multi, &due) == CURLM_OK && due == 0) continue;
    if (!idle->Step()) idle = nullptr;
  }
  // As curl_easy_perform reports a failure of the multi handle itself.
  CURLcode rc = mc == CURLM_OK              ? CURLE_OK
                : mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY
                                            : CURLE_BAD_FUNCTION_ARGUMENT;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
      rc = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi, curl);
  return rc;
}

Result<Hop> CurlHttpClient::Impl::Fetch(const std::string& url,
                                        const std::string& referer,
                                        std::size_t max_body, BodySink& sink) {
  Result<UrlParts> parts = ParseUrl(url);
  if (!parts) return std::unexpected(RequestError(url, parts.error().message));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return std::unexpected(RequestError(
        url, "unsupported protocol scheme \"" + parts->scheme + "\""));
  }
  // Each hop picks its own proxy.
  const std::string proxy = parts->scheme == "https"
                                ? EnvEither("HTTPS_PROXY", "https_proxy")
                                : EnvEither("HTTP_PROXY", "http_proxy");
  if (Result<void> whole = CheckNoControl(proxy); !whole) {
    return std::unexpected(RequestError(url, "proxy " + whole.error().message));
  }
  const SteadyClock::time_point now = SteadyClock::now();
  if (std::optional<std::string> passed = PassedBound(clock, now)) {
    return std::unexpected(RequestError(url, *passed));
  }

  Transfer t;
  t.curl = curl;
  t.clock = &clock;
  t.max_body = max_body;
  t.sink = &sink;
  clock.StartHop(now);
  SetOptions(url, referer, proxy, t);
  const CURLcode rc = Perform();

  std::string what;
  if (t.failure) {
    what = *t.failure;
  } else if (rc != CURLE_OK && !t.skipped_body) {
    what = FromCurlText(errbuf[0] != '\0' ? errbuf.data()
                                          : curl_easy_strerror(rc));
  }
  // Before the final answer's headers there is no response to speak of.
  if (!t.final_headers) {
    return std::unexpected(
        RequestError(url, what.empty() ? "no response" : what));
  }

  Hop hop;
  hop.response.status = static_cast<int>(t.status);
  Result<std::optional<NextRequest>> next =
      FollowRedirect(t.status, url, t.head.location.value_or(""));
  if (!next) return std::unexpected(RequestError(url, next.error().message));
  // Whatever became of a redirect's body, the redirect stands.
  if (*next) {
    hop.next = std::move(*next);
    return hop;
  }
  // The gzip trailer is checked last: the sink may have seen every byte of
  // a body that still did not arrive whole.
  if (t.status != 200) return hop;
  if (!what.empty()) {
    hop.response.body = std::unexpected(RequestError(url, what));
  } else if (Result<void> whole = t.body->Finish(); !whole) {
    hop.response.body =
        std::unexpected(RequestError(url, whole.error().message));
  }
  return hop;
}

CurlHttpClient::CurlHttpClient(IdleWork* idle)
    : impl_(std::make_unique<Impl>()) {
  GlobalInitOnce();
  impl_->curl = curl_easy_init();
  impl_->multi = curl_multi_init();
  impl_->idle = idle;
  impl_->headers = curl_slist_append(nullptr, "Accept:");
  if (impl_->headers != nullptr) {
    curl_slist* both =
        curl_slist_append(impl_->headers, "Accept-Encoding: gzip");
    if (both != nullptr) impl_->headers = both;
  }
  impl_->proxy_headers = curl_slist_append(nullptr, "Proxy-Connection:");
  impl_->roots = FindTrustedRoots(EnvNonEmpty("SSL_CERT_FILE"),
                                  EnvNonEmpty("SSL_CERT_DIR"), PathExists);
}

CurlHttpClient::~CurlHttpClient() = default;

Result<HttpResponse> CurlHttpClient::Get(std::string_view url,
                                         std::size_t max_body,
                                         std::chrono::milliseconds budget,
                                         BodySink& sink) {
  if (url.size() > kMaxAddressBytes) {
    // Named by its start: the whole would make the message as long.
    return std::unexpected(RequestError(
        std::string(url.substr(0, 64)) + "...",
        "address longer than " + std::to_string(kMaxAddressBytes) + " bytes"));
  }
  // Checked before anything else sees it as a C string.
  if (Result<void> whole = CheckNoControl(url); !whole) {
    return std::unexpected(RequestError(url, whole.error().message));
  }
  if (impl_->curl == nullptr || impl_->multi == nullptr ||
      impl_->headers == nullptr || impl_->headers->next == nullptr ||
      impl_->proxy_headers == nullptr) {
    return std::unexpected(RequestError(url, "cannot start libcurl"));
  }
  impl_->clock.Start(SteadyClock::now(), budget);
  std::string current(url);
  std::string referer;
  for (int request = 1;; ++request) {
    Result<Hop> hop = impl_->Fetch(current, referer, max_body, sink);
    if (!hop) return std::unexpected(hop.error());
    if (!hop->next) return std::move(hop->response);
    if (request == kMaxRequests) {
      return std::unexpected(
          RequestError(current, "stopped after 10 redirects"));
    }
    current = std::move(hop->next->url);
    referer = std::move(hop->next->referer);
  }
}

}  // namespace morvena
