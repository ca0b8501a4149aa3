// The launcher's only door to the network. Get fails when no final response
// arrives (a bad address, connection, TLS, proxy, too many redirects, time
// bounds); a final response whose body cannot be read whole carries that
// failure in `body`. Either error reads "GET URL: WHAT".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace morvena {

// Receives a 200 answer's decoded body, piece by piece (none empty), as it
// arrives. It cannot stop the transfer: a consumer that has seen enough, or
// found the text bad, keeps its own verdict and ignores the rest, since only
// the end of the transfer tells whether the body arrived whole.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void Take(std::string_view bytes) = 0;
};

struct HttpResponse {
  int status = 0;
  // Whether a 200 answer's body arrived whole. An error here means it did
  // not (cut short, over its bound, a gzip stream that did not end whole, a
  // stall, out of time), whatever the sink was handed before. Other answers
  // are not read: their sink sees nothing and this holds no error.
  Result<void> body;
};

// The string form's answer: a 200 answer's body, or "" for other answers.
struct HttpTextResponse {
  int status = 0;
  Result<std::string> body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // GET `url`, following redirects, all within `budget`, handing a 200
  // answer's body to `sink`. A body longer than `max_body` bytes (after
  // decoding) counts as a failed read, and so does one still arriving when
  // the budget runs out; the sink never sees more than `max_body` bytes. A
  // hop that stalls, moving less than a byte a second for 30 s
  // (kStallLimitSeconds, http/curl_http_client.cc), fails as one out of
  // time does, whatever is left of the budget.
  // `url` is a view: an address the client refuses is never copied.
  [[nodiscard]] virtual Result<HttpResponse> Get(
      std::string_view url, std::size_t max_body,
      std::chrono::milliseconds budget, BodySink& sink) = 0;

  // Get with a 200 answer's body collected whole, for small bodies.
  [[nodiscard]] Result<HttpTextResponse> GetText(
      std::string_view url, std::size_t max_body,
      std::chrono::milliseconds budget);
};

}  // namespace morvena
