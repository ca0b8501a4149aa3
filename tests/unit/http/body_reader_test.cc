#include "http/body_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <utility>

#include "http/gzip_decoder.h"

namespace morvena {
namespace {

// One gzip member of `data`, as a server would send it.
std::string Gzip(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// `member` with the 4-byte little-endian trailer field at `from_end` bytes
// before its end changed by one.
std::string BumpTrailer(std::string member, std::size_t from_end) {
  member[member.size() - from_end] ^= 1;
  return member;
}

// Collects what it is handed, and how many pieces.
class StringSink : public BodySink {
 public:
  void Take(std::string_view bytes) override {
    EXPECT_FALSE(bytes.empty());
    text.append(bytes);
    ++pieces;
  }

  std::string text;
  int pieces = 0;
};

// What a reader hands on of `encoded`, fed `piece` bytes at a time, and
// whether the body ended whole.
struct Handed {
  Result<void> whole;
  std::string text;  // what the sink was handed, whole or not
};

Handed ReadBody(std::string_view encoding, const std::string& encoded,
                std::size_t max_body, std::size_t piece) {
  StringSink sink;
  BodyReader reader(encoding, max_body, sink);
  for (std::size_t at = 0; at < encoded.size(); at += piece) {
    if (Result<void> taken =
            reader.Add(std::string_view(encoded).substr(at, piece));
        !taken) {
      return Handed{std::unexpected(taken.error()), sink.text};
    }
  }
  return Handed{reader.Finish(), sink.text};
}

// The body as its reader hands it on, when it ended whole.
Result<std::string> Read(std::string_view encoding, const std::string& encoded,
                         std::size_t max_body, std::size_t piece) {
  Handed got = ReadBody(encoding, encoded, max_body, piece);
  if (!got.whole) return std::unexpected(got.whole.error());
  return got.text;
}

constexpr std::size_t kBound = 1 << 20;
const std::string kText =
    "0123456789abcdef0123456789abcdef  morvena_linux_amd64.zip\n";

// `got` is kText, or the error `want_error` when that is not null.
void ExpectText(const Result<std::string>& got, const char* want_error) {
  if (want_error == nullptr) {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, kText);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, want_error);
  }
}

TEST(BodyReaderTest, GzipCountsOnlyWhenItsStreamEnded) {
  const std::string member = Gzip(kText);
  const std::string second = Gzip("second line\n");
  struct Case {
    const char* name;
    std::string encoded;
    const char* want_error;  // nullptr: reads as kText (or as noted)
  };
  const Case cases[] = {
      {"well-formed", member, nullptr},
      {"cut before the trailer", member.substr(0, member.size() - 8),
       "gzip: data ends before the end of the stream"},
      {"cut inside the trailer", member.substr(0, member.size() - 1),
       "gzip: data ends before the end of the stream"},
      {"cut inside the deflate data", member.substr(0, member.size() / 2),
       "gzip: data ends before the end of the stream"},
      {"cut inside the header", member.substr(0, 5),
       "gzip: data ends before the end of the stream"},
      {"empty", "", "gzip: data ends before the end of the stream"},
      {"wrong CRC-32", BumpTrailer(member, 8),
       "gzip: CRC-32 in the trailer does not match the data"},
      {"wrong length", BumpTrailer(member, 4),
       "gzip: length in the trailer does not match the data"},
      {"trailing junk", member + "junk",
       "gzip: data after the end of the stream is not a gzip member"},
      {"trailing zero bytes", member + std::string(4, '\0'),
       "gzip: data after the end of the stream is not a gzip member"},
      {"second member cut", member + second.substr(0, second.size() - 8),
       "gzip: data ends before the end of the stream"},
      {"second member's first byte only", member + second.substr(0, 1),
       "gzip: data ends before the end of the stream"},
      {"second member's CRC-32 wrong", member + BumpTrailer(second, 8),
       "gzip: CRC-32 in the trailer does not match the data"},
      {"not gzip", kText, "gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time, so that every boundary falls between
    // two pieces somewhere.
    for (std::size_t piece : {c.encoded.size() + 1, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " +
                   std::to_string(piece));
      Result<std::string> got = Read("gzip", c.encoded, kBound, piece);
      ExpectText(got, c.want_error);
    }
  }
}

TEST(BodyReaderTest, MembersAreDecodedOneAfterAnother) {
  const std::string encoded = Gzip("first ") + Gzip("") + Gzip("third\n");
  for (std::size_t piece : {encoded.size(), std::size_t{1}, std::size_t{7}}) {
    Result<std::string> got = Read("gzip", encoded, kBound, piece);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, "first third\n");
  }
}

// The sink sees the bytes as they are decoded, so it may have seen a whole
// text, or a part of one, before the stream proves cut or damaged: the
// verdict is the reader's alone.
TEST(BodyReaderTest, SinkMayHaveSeenTheTextOfABodyThatFails) {
  const std::string member = Gzip(kText);
  struct Case {
    const char* name;
    std::string encoded;
    bool all_text;  // the sink saw all of kText, else a part of it
    const char* want_error;
  };
  const Case cases[] = {
      {"cut before the trailer", member.substr(0, member.size() - 8), true,
       "gzip: data ends before the end of the stream"},
      {"wrong CRC-32", BumpTrailer(member, 8), true,
       "gzip: CRC-32 in the trailer does not match the data"},
      {"wrong length", BumpTrailer(member, 4), true,
       "gzip: length in the trailer does not match the data"},
      {"trailing junk", member + "junk", true,
       "gzip: data after the end of the stream is not a gzip member"},
      {"cut inside the deflate data", member.substr(0, member.size() / 2),
       false, "gzip: data ends before the end of the stream"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {c.encoded.size() + 1, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " +
                   std::to_string(piece));
      const Handed got = ReadBody("gzip", c.encoded, kBound, piece);
      ASSERT_FALSE(got.whole.has_value());
      EXPECT_EQ(got.whole.error().message, c.want_error);
      if (c.all_text) {
        EXPECT_EQ(got.text, kText);
      } else {
        EXPECT_TRUE(kText.starts_with(got.text)) << got.text;
      }
    }
  }
}

// Many times the decoder's 64 KiB output step, so that pieces of the
// encoded stream and of the decoded text break in every kind of place.
TEST(BodyReaderTest, PiecesChangeNothingOfWhatIsHandedOn) {
  std::string text;
  for (int i = 0; text.size() < (300u << 10); ++i) {
    text += "{\"name\":\"asset-" + std::to_string(i * 7919 % 100003) + "\"},";
  }
  const std::string member = Gzip(text);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096},
                            std::size_t{1} << 20}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    for (const auto& [encoding, encoded] :
         {std::pair<std::string, std::string>{"", text}, {"gzip", member}}) {
      SCOPED_TRACE("encoding \"" + encoding + "\"");
      Result<std::string> got = Read(encoding, encoded, kBound, piece);
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(*got == text);
    }
  }
}

TEST(BodyReaderTest, EncodingsAsked) {
  const std::string member = Gzip(kText);
  struct Case {
    const char* encoding;
    std::string body;
    const char* want_error;  // nullptr: reads as kText
  };
  const Case cases[] = {
      {"", kText, nullptr},
      {"identity", kText, nullptr},
      {"gzip", member, nullptr},
      {"x-gzip", member, nullptr},
      {"GZip", member, nullptr},
      {" gzip ,identity", member, nullptr},
      {"br", kText, "unsupported content encoding \"br\""},
      {"deflate", kText, "unsupported content encoding \"deflate\""},
      {"gzip,gzip", member, "unsupported content encoding \"gzip,gzip\""},
      {"x\x01y", kText, "unsupported content encoding \"x\\x01y\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    Result<std::string> got = Read(c.encoding, c.body, kBound, 16);
    ExpectText(got, c.want_error);
  }
}

TEST(BodyReaderTest, BoundCountsDecodedBytes) {
  const std::size_t bound = 1000;
  // 16 MiB of zeros packs into about 16 KiB.
  const std::string bomb = Gzip(std::string(16 << 20, '\0'), 9);
  ASSERT_LT(bomb.size(), 32u << 10);
  struct Case {
    const char* name;
    const char* encoding;
    std::string body;
    bool fits;
  };
  const Case cases[] = {
      {"plain at the bound", "", std::string(bound, 'a'), true},
      {"plain over the bound", "", std::string(bound + 1, 'a'), false},
      {"gzip at the bound", "gzip", Gzip(std::string(bound, 'a')), true},
      {"gzip over the bound", "gzip", Gzip(std::string(bound + 1, 'a')), false},
      {"bomb", "gzip", bomb, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const Handed got = ReadBody(c.encoding, c.body, bound, piece);
      // Not a byte beyond the bound reaches the sink.
      EXPECT_LE(got.text.size(), bound);
      if (c.fits) {
        ASSERT_TRUE(got.whole.has_value()) << got.whole.error().message;
        EXPECT_EQ(got.text.size(), bound);
      } else {
        ASSERT_FALSE(got.whole.has_value());
        EXPECT_EQ(got.whole.error().message,
                  "response body exceeds 1000 bytes");
      }
    }
  }
}

TEST(GzipDecoderTest, FailureSticksAndSinkErrorStops) {
  GzipDecoder decoder;
  int calls = 0;
  const GzipDecoder::Sink refuse = [&](std::string_view) -> Result<void> {
    ++calls;
    return Fail("full");
  };
  Result<void> got = decoder.Add(Gzip(kText), refuse);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "full");
  EXPECT_EQ(calls, 1);
  // Whatever comes next, the decoder stays failed.
  got = decoder.Add(Gzip(kText),
                    [](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "full");
  ASSERT_FALSE(decoder.Finish().has_value());
}

}  // namespace
}  // namespace morvena
