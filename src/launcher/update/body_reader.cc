/*
 * Gathers a response body in memory, undoing gzip when the content encoding names it. The
 * constructor chooses the plain or gzip path, Add sends each chunk down it to Append, and Finish
 * hands over the text. The first error from set-up or Add is kept in failed_ and returned by later
 * calls.
 */
#include "update/body_reader.h"

#include <utility>
#include <vector>

#include "update/address.h"

namespace morvena {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only, so the locale has no effect.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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
  // Empty items are dropped too: "gzip, identity,," gives just "gzip". The views point into the
  // caller's text.
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view coding = TrimSpaces(list.substr(0, comma));
    if (!coding.empty() && !EqualsIgnoringCase(coding, "identity")) {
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
  const std::vector<std::string_view> codings = Codings(content_encoding);
  if (codings.empty()) return;
  // Only a single gzip layer is accepted; "gzip, gzip" falls through to the error, which waits for
  // Add or Finish.
  if (codings.size() == 1 && (EqualsIgnoringCase(codings[0], "gzip") ||
                              EqualsIgnoringCase(codings[0], "x-gzip"))) {
    gzip_ = std::make_unique<GzipDecoder>();
    return;
  }
  failed_ = Fail("unsupported content encoding \"" +
                 Printable(TrimSpaces(content_encoding)) + "\"");
}

Result<void> BodyReader::Append(std::string_view decoded) {
  // Subtracting avoids overflow, as body_ stays within max_body_. With a limit of 10 and 8 bytes
  // held, 2 more fit; 3 fail and none are appended.
  if (decoded.size() > max_body_ - body_.size()) {
    return Fail("response body exceeds " + std::to_string(max_body_) +
                " bytes");
  }
  body_.append(decoded);
  return {};
}

Result<void> BodyReader::Add(std::string_view bytes) {
  // failed_ is a Result, so it tests false once it holds an error.
  if (!failed_) return failed_;
  if (gzip_) {
    // The limit counts decoded bytes, not compressed ones.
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
  // Moves the body out, so call Finish once, after the last Add.
  return std::move(body_);
}

}  // namespace morvena
