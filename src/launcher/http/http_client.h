// The launcher's only door to the network. Get fails when no final response
// arrives (a bad address, connection, TLS, proxy, too many redirects, time
// bounds); a final response whose body cannot be read carries that failure in
// `body`.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"

namespace morvena {

struct HttpResponse {
  int status = 0;
  // The decoded body of a 200 answer. Other answers are not read, so their
  // body is empty; an error here means reading the body failed.
  Result<std::string> body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // GET `url`, following redirects, all within `budget`. A body longer than
  // `max_body` bytes (after decoding) counts as a failed read, and so does
  // one still arriving when the budget runs out.
  [[nodiscard]] virtual Result<HttpResponse> Get(
      const std::string& url, std::size_t max_body,
      std::chrono::milliseconds budget) = 0;
};

}  // namespace morvena
