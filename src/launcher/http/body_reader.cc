#include "http/body_reader.h"

#include <utility>
#include <vector>

#include "base/ascii.h"
#include "http/address.h"

namespace morvena {
namespace {

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The codings applied to the body, "identity" left out.
std::vector<std::string_view> Codings(std::string_view list) {
  std::vector<std::string_view> codings;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view coding = TrimSpaces(list.substr(0, comma));
    if (!coding.empty() && !EqualsIgnoringAsciiCase(coding, "identity")) {
      codings.push_back(coding);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return codings;
}

}  // namespace

BodyReader::BodyReader(std::string_view content_encoding, std::size_t max_body)
    : max_body_(max_body) {
  // Room for the whole bound at once: only the pages written become
  // resident, and a body grown by doubling would need its old copy and its
  // new one side by side, twice the bound near its end.
  body_.reserve(max_body_);
  const std::vector<std::string_view> codings = Codings(content_encoding);
  if (codings.empty()) return;
  if (codings.size() == 1 && (EqualsIgnoringAsciiCase(codings[0], "gzip") ||
                              EqualsIgnoringAsciiCase(codings[0], "x-gzip"))) {
    gzip_ = std::make_unique<GzipDecoder>();
    return;
  }
  failed_ = Fail("unsupported content encoding \"" +
                 Printable(TrimSpaces(content_encoding)) + "\"");
}

Result<void> BodyReader::Append(std::string_view decoded) {
  if (decoded.size() > max_body_ - body_.size()) {
    return Fail("response body exceeds " + std::to_string(max_body_) +
                " bytes");
  }
  body_.append(decoded);
  return {};
}

Result<void> BodyReader::Add(std::string_view bytes) {
  if (!failed_) return failed_;
  if (gzip_) {
    failed_ = gzip_->Add(
        bytes, [this](std::string_view decoded) { return Append(decoded); });
  } else {
    failed_ = Append(bytes);
  }
  return failed_;
}

Result<std::string> BodyReader::Finish() {
  if (!failed_) return std::unexpected(failed_.error());
  if (gzip_) {
    if (Result<void> ended = gzip_->Finish(); !ended) {
      return std::unexpected(ended.error());
    }
  }
  return std::move(body_);
}

}  // namespace morvena
