// The body of an answer as the lookup gets it: the bytes as sent when they
// carry no content coding, decoded when they are gzip-encoded, and bounded in
// decoded size. Fails with "response body exceeds N bytes", "unsupported
// content encoding ..." or the gzip decoder's text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/gzip_decoder.h"

namespace morvena {

class BodyReader {
 public:
  // `content_encoding`: the answer's Content-Encoding values joined by ","
  // ("" when it has none). We only ever ask for gzip.
  BodyReader(std::string_view content_encoding, std::size_t max_body);

  // Takes the next bytes as they came off the connection.
  [[nodiscard]] Result<void> Add(std::string_view bytes);

  // The whole body, once the connection has delivered all of it.
  [[nodiscard]] Result<std::string> Finish();

 private:
  Result<void> Append(std::string_view decoded);

  std::size_t max_body_;
  std::unique_ptr<GzipDecoder> gzip_;
  std::string body_;
  Result<void> failed_;
};

}  // namespace morvena
