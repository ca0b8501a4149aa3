// HttpClient over libcurl. Redirects are followed by our own loop so each
// hop picks its proxy from the environment by its own scheme; one handle is
// kept for the client's life so connections to the same host are reused.
// libcurl decodes nothing: we ask for gzip ourselves and decode it ourselves.
// Given idle work, the client does a slice of it whenever a transfer has
// nothing to do at that moment, on the caller's thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/idle_work.h"
#include "http/http_client.h"

namespace morvena {

// The longest address we ask for. Real ones are a few hundred bytes; a
// listing could hand us one as long as itself, and each copy on the way to
// the wire (ours, the address parser's, libcurl's) would cost its length
// again.
inline constexpr std::size_t kMaxAddressBytes = 1 << 20;

class CurlHttpClient : public HttpClient {
 public:
  // `idle`, when given, must outlive the client.
  explicit CurlHttpClient(IdleWork* idle = nullptr);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  // An address longer than kMaxAddressBytes fails its request.
  [[nodiscard]] Result<HttpResponse> Get(std::string_view url,
                                         std::size_t max_body,
                                         std::chrono::milliseconds budget,
                                         BodySink& sink) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvena
