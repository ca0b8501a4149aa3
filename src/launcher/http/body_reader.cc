/*
 * Checks the size of a response body and, where needed, decodes it on its way to the sink. The
 * constructor picks the path from the content codings: straight through, through a gzip decoder,
 * or failed from the start. Both working paths end in Pass, which keeps the size bound. The first
 * error from any step stays in failed_ and answers all later calls.
 */
#include "http/body_reader.h"

#include <string>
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
    // Empty items are dropped too, so "gzip, identity," gives just "gzip". The views point into
    // the caller's text.
    if (!coding.empty() && !EqualsIgnoringAsciiCase(coding, "identity")) {
      codings.push_back(coding);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return codings;
}

}  // namespace

BodyReader::BodyReader(std::string_view content_encoding, std::size_t max_body,
                       BodySink& sink)
    : max_body_(max_body), sink_(sink) {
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

Result<void> BodyReader::Pass(std::string_view decoded) {
  // passed_ never exceeds max_body_, so the subtraction cannot wrap. With a bound of 10 and 7
  // passed, a piece of 4 fails whole and none of it reaches the sink.
  if (decoded.size() > max_body_ - passed_) {
    return Fail("response body exceeds " + std::to_string(max_body_) +
                " bytes");
  }
  passed_ += decoded.size();
  if (!decoded.empty()) sink_.Take(decoded);
  return {};
}

Result<void> BodyReader::Add(std::string_view bytes) {
  // A Result is false when it holds an error, so this returns early only after a failure.
  if (!failed_) return failed_;
  if (gzip_) {
    failed_ = gzip_->Add(
        bytes, [this](std::string_view decoded) { return Pass(decoded); });
  } else {
    failed_ = Pass(bytes);
  }
  return failed_;
}

Result<void> BodyReader::Finish() {
  if (!failed_) return failed_;
  if (gzip_) return gzip_->Finish();
  return {};
}

}  // namespace morvena
