#include "http/address.h"

#include <curl/curl.h>

#include <memory>

#include "http/curl_text.h"

namespace morvena {
namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string Hex(unsigned char c) {
  constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[c >> 4], kDigits[c & 0xf]};
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Only what the caller has checked reaches the parser, so the C string is
// the whole text. Unsupported schemes parse too, so a redirect to "ftp:" is
// named as such whatever protocols libcurl was built with.
Result<void> SetUrl(CURLU* u, std::string_view url, unsigned int flags) {
  if (Result<void> ok = CheckNoControl(url); !ok) return ok;
  const std::string whole(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, whole.c_str(),
                              flags | CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Fail(FromCurlText(curl_url_strerror(rc)));
  return {};
}

std::string GetPart(CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, 0) != CURLUE_OK) return "";
  std::string copy = text;
  curl_free(text);
  return copy;
}

Result<UrlHandle> NewUrl() {
  UrlHandle u(curl_url(), curl_url_cleanup);
  if (!u) return Fail("out of memory");
  return u;
}

}  // namespace

Result<void> CheckNoControl(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsControl(byte)) {
      return Fail("address holds control character 0x" + Hex(byte));
    }
  }
  return {};
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsControl(byte)) {
      out += "\\x" + Hex(byte);
    } else {
      out += c;
    }
  }
  return out;
}

Result<UrlParts> ParseUrl(std::string_view url) {
  Result<UrlHandle> u = NewUrl();
  if (!u) return std::unexpected(u.error());
  if (Result<void> ok = SetUrl(u->get(), url, 0); !ok) {
    return std::unexpected(ok.error());
  }
  UrlParts parts;
  parts.scheme = GetPart(u->get(), CURLUPART_SCHEME);
  curl_url_set(u->get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(u->get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u->get(), CURLUPART_PASSWORD, nullptr, 0);
  parts.referer = GetPart(u->get(), CURLUPART_URL);
  return parts;
}

Result<std::string> ResolveLocation(std::string_view base,
                                    std::string_view location) {
  Result<UrlHandle> u = NewUrl();
  if (!u) return std::unexpected(u.error());
  if (Result<void> ok = SetUrl(u->get(), base, 0); !ok) {
    return std::unexpected(ok.error());
  }
  // Spaces and bytes above 0x7f in a Location are sent percent-encoded.
  if (Result<void> ok =
          SetUrl(u->get(), location, CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      !ok) {
    return std::unexpected(ok.error());
  }
  std::string resolved = GetPart(u->get(), CURLUPART_URL);
  if (resolved.empty()) return Fail("cannot resolve the address");
  // What the parser writes back it does not always read again (spaces in a
  // fragment stay raw): an address that could not be requested is refused
  // here, with the reason.
  if (Result<void> again = SetUrl(u->get(), resolved, 0); !again) {
    return std::unexpected(again.error());
  }
  return resolved;
}

}  // namespace morvena
