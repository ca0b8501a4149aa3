// A streaming gzip decoder (RFC 1952) over zlib. A body counts as decoded
// only when it ends exactly where a member ends: after the final deflate
// block and a trailer whose CRC-32 and length match. Members may follow one
// another. Failures are "gzip: ..." texts, or whatever the sink returned.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

struct z_stream_s;

namespace morvena {

class GzipDecoder {
 public:
  // Receives the decoded bytes piece by piece; an error stops the decoding.
  using Sink = std::function<Result<void>(std::string_view)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of the encoded stream into `sink`, at most 64 KiB
  // at a time, so memory stays bounded whatever the ratio. After a failure
  // every call fails the same way.
  [[nodiscard]] Result<void> Add(std::string_view encoded, const Sink& sink);

  // Whether what was added ends where a member ends.
  [[nodiscard]] Result<void> Finish() const;

 private:
  Result<void> Decode(std::string_view encoded, const Sink& sink);

  std::unique_ptr<z_stream_s> stream_;
  bool started_ = false;       // the zlib stream was initialised
  bool member_ended_ = false;  // the input so far ends a member
  bool any_member_ = false;    // at least one member has ended
  Result<void> failed_;
};

}  // namespace morvena
