#include "http/redirect.h"

#include <gtest/gtest.h>

#include <string>

#include "http/address.h"
#include "http/response_head.h"

namespace morvena {
namespace {

TEST(AddressTest, ControlCharactersRefused) {
  struct Case {
    const char* name;
    std::string address;
    const char* want_error;  // nullptr: whole
  };
  const Case cases[] = {
      {"normal", "https://host/v2/pkg.zip.md5", nullptr},
      {"space and high bytes", "https://host/a b/\xC3\xA9", nullptr},
      {"NUL", std::string("https://host/v2/pkg.zip.md5\0junk", 32),
       "address holds control character 0x00"},
      {"control character", "https://host/v2/\x01pkg.zip.md5",
       "address holds control character 0x01"},
      {"line feed", "https://host/\r\nX-Injected: 1",
       "address holds control character 0x0d"},
      {"0x1f", "https://host/\x1f", "address holds control character 0x1f"},
      {"0x7f", "https://host/\x7f", "address holds control character 0x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> got = CheckNoControl(c.address);
    if (c.want_error == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want_error);
      // Nothing downstream takes the shorter address either.
      EXPECT_FALSE(ParseUrl(c.address).has_value());
    }
  }
  EXPECT_EQ(Printable(std::string("a\0b\x7f\n\xC3\xA9", 7)),
            "a\\x00b\\x7f\\x0a\xC3\xA9");
}

TEST(RedirectTest, FollowDecisions) {
  const std::string from = "https://api.example/repos/x/releases?page=1#top";
  struct Case {
    const char* name;
    long status;
    std::string location;
    const char* want_url;  // nullptr: the answer stands; "": an error
    const char* want_referer_or_error;
  };
  const Case cases[] = {
      {"301 absolute", 301, "https://cdn.example/r", "https://cdn.example/r",
       "https://api.example/repos/x/releases?page=1"},
      {"302 path", 302, "/moved", "https://api.example/moved",
       "https://api.example/repos/x/releases?page=1"},
      {"303 relative", 303, "other", "https://api.example/repos/x/other",
       "https://api.example/repos/x/releases?page=1"},
      {"307 scheme-relative", 307, "//mirror.example/r",
       "https://mirror.example/r",
       "https://api.example/repos/x/releases?page=1"},
      {"308 to http: no Referer", 308, "http://mirror.example/r",
       "http://mirror.example/r", ""},
      {"spaces encoded", 302, "/a b", "https://api.example/a%20b",
       "https://api.example/repos/x/releases?page=1"},
      {"to ftp is followed, for the next hop to refuse", 302,
       "ftp://ftp.example/r", "ftp://ftp.example/r",
       "https://api.example/repos/x/releases?page=1"},
      {"200 with Location", 200, "/elsewhere", nullptr, ""},
      {"304", 304, "/elsewhere", nullptr, ""},
      {"300", 300, "/elsewhere", nullptr, ""},
      {"redirect without Location", 302, "", nullptr, ""},
      {"NUL in Location", 302, std::string("/short\0/long", 12), "",
       "redirect Location /short\\x00/long: address holds control character "
       "0x00"},
      {"control character in Location", 301, "/a\x1b[31m", "",
       "redirect Location /a\\x1b[31m: address holds control character "
       "0x1b"},
      {"resolves to what cannot be requested", 302, "https://cdn.example/#a b",
       "", "redirect Location https://cdn.example/#a b: bad fragment"},
      {"unparsable Location", 302, "https://[::1/", "",
       "redirect Location https://[::1/: bad IPv6 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the client decides before the Location is looked at (whether to
    // read the answer's body) agrees with what follows.
    EXPECT_EQ(WillFollow(c.status, c.location), c.want_url != nullptr);
    Result<std::optional<NextRequest>> got =
        FollowRedirect(c.status, from, c.location);
    if (c.want_url != nullptr && *c.want_url == '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want_referer_or_error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    if (c.want_url == nullptr) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->url, c.want_url);
    EXPECT_EQ((*got)->referer, c.want_referer_or_error);
  }
}

TEST(RedirectTest, RefererHidesCredentialsAndFragment) {
  struct Case {
    const char* from;
    const char* to;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:secret@a.example/p?q#f", "https://b.example/",
       "https://a.example/p?q"},
      {"http://a.example/p", "https://b.example/", "http://a.example/p"},
      {"http://a.example/p", "http://b.example/", "http://a.example/p"},
      {"https://a.example/p", "http://b.example/", ""},
      {"HTTPS://a.example/p", "HTTP://b.example/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(RefererFor(c.from, c.to), c.want);
  }
}

TEST(ResponseHeadTest, KeepsWhatTheFinalBlockSays) {
  ResponseHead head;
  for (std::string_view line :
       {"HTTP/1.1 103 Early Hints\r\n", "Location: /early\r\n",
        "Content-Encoding: br\r\n", "HTTP/1.1 302 Found\r\n",
        "content-encoding:  gzip \r\n", "X-Other: 1\r\n",
        "LOCATION:\t/first\r\n", "Location: /second\r\n",
        "Content-Encoding: identity\n"}) {
    head.Take(line);
  }
  EXPECT_EQ(head.content_encoding, "gzip,identity");
  EXPECT_EQ(head.location, "/first");

  // A value is kept whole, NUL and all, for the address check to refuse.
  ResponseHead nul;
  nul.Take(std::string_view("Location: /a\0b\r\n", 16));
  EXPECT_EQ(nul.location, std::string("/a\0b", 4));

  EXPECT_TRUE(EndsHeaderBlock("\r\n"));
  EXPECT_TRUE(EndsHeaderBlock("\n"));
  EXPECT_FALSE(EndsHeaderBlock(" \r\n"));
}

}  // namespace
}  // namespace morvena
