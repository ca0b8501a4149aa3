// Feeds what a server could send to the HTTP client's own decisions: a status
// and a Location (is it followed, where to, with which Referer, or refused
// for a control byte), a Content-Encoding, and a body decoded against a
// bound. The input is "STATUS\nLOCATION\nENCODING\nBODY". No network.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_check.h"
#include "http/address.h"
#include "http/body_reader.h"
#include "http/gzip_decoder.h"
#include "http/redirect.h"

namespace {

using morvena::Result;

constexpr std::string_view kFrom = "https://api.example/repos/x/releases#top";
constexpr std::size_t kBound = 64 * 1024;

std::string_view NextLine(std::string_view& input) {
  const std::size_t end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

bool HasControl(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

void CheckRedirect(long status, std::string_view location) {
  FUZZ_CHECK(morvena::CheckNoControl(location).has_value() ==
             !HasControl(location));
  const std::string printable = morvena::Printable(location);
  FUZZ_CHECK(!HasControl(printable));
  if (!HasControl(location)) FUZZ_CHECK(printable == location);

  auto next = morvena::FollowRedirect(status, kFrom, location);
  if (!morvena::IsRedirect(status) || location.empty()) {
    FUZZ_CHECK(next.has_value() && !next->has_value());
    return;
  }
  if (HasControl(location)) {
    FUZZ_CHECK(!next.has_value());
    return;
  }
  if (!next.has_value()) return;  // a Location that does not parse
  FUZZ_CHECK(next->has_value());
  const morvena::NextRequest& hop = **next;
  // What is requested next is whole and parses again.
  FUZZ_CHECK(!HasControl(hop.url));
  auto parts = morvena::ParseUrl(hop.url);
  FUZZ_CHECK(parts.has_value());
  FUZZ_CHECK(hop.referer == morvena::RefererFor(kFrom, hop.url));
  if (parts->scheme == "http") {
    FUZZ_CHECK(hop.referer.empty());
  } else {
    FUZZ_CHECK(hop.referer == "https://api.example/repos/x/releases");
  }
  // A redirect from there is decided just as well.
  (void)morvena::FollowRedirect(status, hop.url, location);
}

// Decodes `body` as gzip in pieces of `piece` bytes into a bounded sink.
struct Decoded {
  Result<void> result;
  std::string out;
};

Decoded Gunzip(std::string_view body, std::size_t piece) {
  Decoded d;
  bool stopped = false;
  const morvena::GzipDecoder::Sink sink =
      [&](std::string_view part) -> Result<void> {
    FUZZ_CHECK(!stopped);  // nothing is decoded after the sink refused
    FUZZ_CHECK(!part.empty() && part.size() <= 64 * 1024);
    if (part.size() > kBound - d.out.size()) {
      stopped = true;
      return morvena::Fail("bound");
    }
    d.out.append(part);
    return {};
  };
  morvena::GzipDecoder decoder;
  for (std::size_t at = 0; at < body.size() && d.result; at += piece) {
    d.result = decoder.Add(body.substr(at, piece), sink);
  }
  if (d.result) d.result = decoder.Finish();
  return d;
}

void CheckGzip(std::string_view body, std::size_t piece) {
  const Decoded whole = Gunzip(body, body.size() + 1);
  const Decoded pieces = Gunzip(body, piece);
  // Where the pieces break changes nothing.
  FUZZ_CHECK(whole.result.has_value() == pieces.result.has_value());
  if (!whole.result) {
    FUZZ_CHECK(whole.result.error().message == pieces.result.error().message);
    return;
  }
  FUZZ_CHECK(whole.out == pieces.out);
  // A stream taken whole ends where a member ends, so the same stream one
  // byte shorter is cut.
  FUZZ_CHECK(!body.empty());
  FUZZ_CHECK(!Gunzip(body.substr(0, body.size() - 1), piece).result);
}

class StringSink : public morvena::BodySink {
 public:
  void Take(std::string_view bytes) override {
    FUZZ_CHECK(!bytes.empty());
    text.append(bytes);
  }
  std::string text;
};

// What a body reader hands on and decides, fed `piece` bytes at a time.
struct Read {
  Result<void> result;
  std::string text;
};

Read ReadBody(std::string_view encoding, std::string_view body,
              std::size_t piece) {
  StringSink sink;
  morvena::BodyReader reader(encoding, kBound, sink);
  Result<void> added;
  for (std::size_t at = 0; at < body.size() && added; at += piece) {
    added = reader.Add(body.substr(at, piece));
  }
  Result<void> whole = reader.Finish();
  if (!added) FUZZ_CHECK(!whole.has_value());
  // The sink never sees more than the bound, even of a body that fails.
  FUZZ_CHECK(sink.text.size() <= kBound);
  return Read{whole, std::move(sink.text)};
}

void CheckBody(std::string_view encoding, std::string_view body,
               std::size_t piece) {
  const Read whole = ReadBody(encoding, body, body.size() + 1);
  const Read pieces = ReadBody(encoding, body, piece);
  // Where the connection breaks the body changes neither what is handed on
  // nor the verdict.
  FUZZ_CHECK(whole.result.has_value() == pieces.result.has_value());
  if (whole.result) FUZZ_CHECK(whole.text == pieces.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view status_text = NextLine(input);
  const std::string_view location = NextLine(input);
  const std::string_view encoding = NextLine(input);
  const std::string_view body = input;

  long status = 0;
  for (char c : status_text.substr(0, 3)) {
    if (c < '0' || c > '9') break;
    status = status * 10 + (c - '0');
  }
  const std::size_t piece =
      1 + (status_text.empty() ? 0 : status_text.back() & 0x0f);

  CheckRedirect(status, location);
  CheckGzip(body, piece);
  CheckBody(encoding, body, piece);
  return 0;
}
