// The body of an answer as its sink gets it: the bytes as sent when they
// carry no content coding, decoded when they are gzip-encoded, and bounded in
// decoded size. Fails with "response body exceeds N bytes", "unsupported
// content encoding ..." or the gzip decoder's text.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/gzip_decoder.h"
#include "http/http_client.h"

namespace morvena {

class BodyReader {
 public:
  // `content_encoding`: the answer's Content-Encoding values joined by ","
  // ("" when it has none). We only ever ask for gzip. `sink` gets the
  // decoded bytes, at most `max_body` of them.
  BodyReader(std::string_view content_encoding, std::size_t max_body,
             BodySink& sink);

  // Takes the next bytes as they came off the connection and hands on what
  // they decode to. After a failure every call fails the same way, and the
  // sink gets nothing more.
  [[nodiscard]] Result<void> Add(std::string_view bytes);

  // Whether the body ended whole, once the connection has delivered all of
  // it: a gzip stream must have ended with its trailer.
  [[nodiscard]] Result<void> Finish();

 private:
  Result<void> Pass(std::string_view decoded);

  std::size_t max_body_;
  std::size_t passed_ = 0;  // decoded bytes handed to the sink
  BodySink& sink_;
  std::unique_ptr<GzipDecoder> gzip_;
  Result<void> failed_;
};

}  // namespace morvena
