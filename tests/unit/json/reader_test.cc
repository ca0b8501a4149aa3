#include "json/reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json_test_suite.h"

namespace morvena {
namespace {

// Writes each event as a short word: { } [ ] null true false num, k:KEY and
// s:STRING with the prefix the reader passed, "+" when the text went on. A
// string it asked for whole is written w:TEXT, from the bytes it was handed.
class Recorder : public JsonHandler {
 public:
  explicit Recorder(bool want_strings = false) : want_(want_strings) {}

  bool Take(const JsonEvent& event) override {
    if (!trace.empty()) trace += ' ';
    switch (event.token) {
      case JsonToken::kNull:
        trace += "null";
        break;
      case JsonToken::kBool:
        trace += event.boolean ? "true" : "false";
        break;
      case JsonToken::kNumber:
        trace += "num";
        break;
      case JsonToken::kKey:
      case JsonToken::kString:
        trace += event.token == JsonToken::kKey ? "k:" : "s:";
        trace += std::string(event.prefix);
        if (event.longer) trace += '+';
        if (event.token == JsonToken::kString && want_) trace += " w:" + whole_;
        break;
      case JsonToken::kBeginObject:
        trace += '{';
        break;
      case JsonToken::kEndObject:
        trace += '}';
        break;
      case JsonToken::kBeginArray:
        trace += '[';
        break;
      case JsonToken::kEndArray:
        trace += ']';
        break;
    }
    return fail_at_event == 0 || --fail_at_event > 0;
  }
  Error Failure() override { return {"handler says no"}; }
  bool WantsString() override {
    whole_.clear();
    return want_;
  }
  void TakeBytes(std::string_view decoded) override {
    EXPECT_FALSE(decoded.empty());
    whole_ += decoded;
  }

  std::string trace;
  int fail_at_event = 0;  // fail on this event, counting from 1

 private:
  bool want_;
  std::string whole_;
};

// How a text is cut into pieces before it is fed.
enum class Split { kWhole, kBytes, kRandom };

struct Outcome {
  std::string trace;
  std::string error;  // "" when the text was read whole
};

Outcome Read(std::string_view text, Split split, bool want_strings = false,
             unsigned seed = 1) {
  Recorder recorder(want_strings);
  JsonReader reader(recorder);
  std::mt19937 random(seed);
  Result<void> result;
  std::size_t at = 0;
  while (at < text.size() && result) {
    std::size_t n = text.size() - at;
    if (split == Split::kBytes) n = 1;
    if (split == Split::kRandom) {
      n = std::min<std::size_t>(n,
                                std::uniform_int_distribution<>(0, 9)(random));
    }
    result = reader.Add(text.substr(at, n));
    at += n;
  }
  if (result) result = reader.Finish();
  return {recorder.trace, result ? "" : result.error().message};
}

// Reads `text` whole, a byte at a time and in random pieces (empty ones
// among them): each way must give the same events and the same outcome.
Outcome ReadEveryWay(std::string_view text, bool want_strings = false) {
  const Outcome whole = Read(text, Split::kWhole, want_strings);
  const Outcome bytes = Read(text, Split::kBytes, want_strings);
  EXPECT_EQ(bytes.trace, whole.trace) << "a byte at a time";
  EXPECT_EQ(bytes.error, whole.error) << "a byte at a time";
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const Outcome pieces = Read(text, Split::kRandom, want_strings, seed);
    EXPECT_EQ(pieces.trace, whole.trace) << "random pieces, seed " << seed;
    EXPECT_EQ(pieces.error, whole.error) << "random pieces, seed " << seed;
  }
  return whole;
}

TEST(JsonReaderTest, Events) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"false", "false"},
      {"0", "num"},
      {"-12.5e+3", "num"},
      {"[1E9,-0,0.0,2e-0]", "[ num num num num ]"},
      {R"({"a":[{},[]],"b":{"c":null}})",
       "{ k:a [ { } [ ] ] k:b { k:c null } }"},
      {R"("esc \" \\ \/ \b\f\n\r\t \u0041\u00e9\u20AC\uD83D\uDE00")",
       "s:esc \" \\ / \b\f\n\r\t A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F\"",
       "s:\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F"},
      {R"("\u0000")", std::string("s:\0", 3)},
      // Past kJsonPrefixBytes only the mark that the text went on.
      {"[\"" + std::string(32, 'x') + "\",\"" + std::string(33, 'y') + "\"]",
       "[ s:xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx "
       "s:yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy+ "
       "]"},
      // The prefix counts decoded bytes: a key spelt in escapes still fits.
      {R"({"\u0074\u0061\u0067\u005F\u006E\u0061\u006D\u0065\u005F\u0074\u0061\u0067\u005F\u006E\u0061\u006D\u0065":1})",
       "{ k:tag_name_tag_name num }"},
      // Numbers are checked, never valued: any size is fine.
      {"[1" + std::string(400, '0') + ",1e999999999999,-1e-999999]",
       "[ num num num ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome got = ReadEveryWay(c.text);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.trace, c.want);
  }
}

TEST(JsonReaderTest, WantedStringsArriveWhole) {
  const std::string long_text(100'000, 'z');
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"k":"v"})", "{ k:k s:v w:v }"},
      {R"(["", "a\u00e9\uD83D\uDE00\n\u0000b"])",
       std::string("[ s: w: s:a\xC3\xA9\xF0\x9F\x98\x80\n") + '\0' +
           "b w:a\xC3\xA9\xF0\x9F\x98\x80\n" + '\0' + "b ]"},
      {"\"\xE2\x82\xAC" + long_text + "\"", "s:\xE2\x82\xAC" +
                                                long_text.substr(0, 29) +
                                                "+ w:\xE2\x82\xAC" + long_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const Outcome got = ReadEveryWay(c.text, /*want_strings=*/true);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.trace, c.want);
  }
}

TEST(JsonReaderTest, SyntaxErrors) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"\"\xE2\x82", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF[]",
       "syntax error at byte 0: byte-order mark is not allowed"},
      {"\xEF\xBB", "unexpected end of JSON input"},
      {"\xEF\xBBx", "syntax error at byte 2: unexpected character"},
      {"\xEFx", "syntax error at byte 1: unexpected character"},
      {" \xEF\xBB\xBF", "syntax error at byte 1: unexpected character"},
      {"[]\f", "syntax error at byte 2: unexpected character"},
      {"\v[]", "syntax error at byte 0: unexpected character"},
      {"'a'", "syntax error at byte 0: unexpected character"},
      {"[+1]", "syntax error at byte 1: unexpected character"},
      {"[] []", "syntax error at byte 3: unexpected '['"},
      {"[1,]", "syntax error at byte 3: unexpected ']'"},
      {"[1:2]", "syntax error at byte 2: unexpected ':'"},
      {"{,}", "syntax error at byte 1: unexpected ','"},
      {"[}", "syntax error at byte 1: unexpected '}'"},
      {R"({"a":1])", "syntax error at byte 6: unexpected ']'"},
      {R"({"a" {})", "syntax error at byte 5: unexpected '{'"},
      // A whole token that may not stand where it does fails at its end.
      {"[{}null]", "syntax error at byte 6: unexpected 'null'"},
      {"[1 true]", "syntax error at byte 6: unexpected 'true'"},
      {"{false:1}", "syntax error at byte 5: unexpected 'false'"},
      {R"([{}"abc"])", "syntax error at byte 7: unexpected string"},
      {R"({"a" "b"})", "syntax error at byte 7: unexpected string"},
      {"[1 234]", "syntax error at byte 5: unexpected number"},
      {"[] 12", "syntax error at byte 4: unexpected number"},
      {"[012]", "syntax error at byte 3: unexpected number"},
      {"{1:2}", "syntax error at byte 1: unexpected number"},
      // ... unless it breaks first.
      {"[{}nul]", "syntax error at byte 6: invalid literal"},
      {"[{}\"\\x\"]", "syntax error at byte 5: invalid escape"},
      {"[True]", "syntax error at byte 1: unexpected character"},
      {"[tRue]", "syntax error at byte 2: invalid literal"},
      {"[-x]", "syntax error at byte 2: invalid number"},
      {"[1.e5]", "syntax error at byte 3: invalid number"},
      {"[1e]", "syntax error at byte 3: invalid number"},
      {"[1e+-1]", "syntax error at byte 4: invalid number"},
      {"[.5]", "syntax error at byte 1: unexpected character"},
      {"\"a\tb\"", "syntax error at byte 2: control character in string"},
      {"\"\x1F\"", "syntax error at byte 1: control character in string"},
      {R"("\u00G0")", "syntax error at byte 5: invalid \\u escape"},
      {R"("\U0041")", "syntax error at byte 2: invalid escape"},
      {R"("\uD800")",
       "syntax error at byte 7: high surrogate without a low one"},
      {R"("\uD800\n")",
       "syntax error at byte 8: high surrogate without a low one"},
      {R"("\uD800\u0041")",
       "syntax error at byte 12: high surrogate without a low one"},
      {R"("\uD800\uD800")",
       "syntax error at byte 12: high surrogate without a low one"},
      {R"("\uDC00")",
       "syntax error at byte 6: low surrogate without a high one"},
      {"\"\x80\"", "syntax error at byte 1: invalid UTF-8"},
      {"\"\xC0\xAF\"", "syntax error at byte 1: invalid UTF-8"},  // overlong
      {"\"\xC1\xBF\"", "syntax error at byte 1: invalid UTF-8"},  // overlong
      {"\"\xE0\x9F\xBF\"",
       "syntax error at byte 2: invalid UTF-8"},  // overlong
      {"\"\xF0\x8F\xBF\xBF\"", "syntax error at byte 2: invalid UTF-8"},
      {"\"\xED\xA0\x80\"",
       "syntax error at byte 2: invalid UTF-8"},  // surrogate
      {"\"\xF4\x90\x80\x80\"",
       "syntax error at byte 2: invalid UTF-8"},  // past U+10FFFF
      {"\"\xF5\x80\x80\x80\"", "syntax error at byte 1: invalid UTF-8"},
      {"\"\xFF\"", "syntax error at byte 1: invalid UTF-8"},
      {"\"\xE2\x82x\"", "syntax error at byte 3: invalid UTF-8"},
      {"\"\xC3\"", "syntax error at byte 2: invalid UTF-8"},
      {"[\xE2\x81\xA0]", "syntax error at byte 1: unexpected character"},
      // A NUL byte is named wherever it breaks the text.
      {std::string("\0", 1), "syntax error at byte 0: invalid NUL byte"},
      {std::string("[]\0", 3), "syntax error at byte 2: invalid NUL byte"},
      {std::string("[nu\0", 4), "syntax error at byte 3: invalid NUL byte"},
      {std::string("[\"a\0\"]", 6), "syntax error at byte 3: invalid NUL byte"},
      {std::string("[\"\\\0\"]", 6),
       "syntax error at byte 3: invalid NUL byte"},
      {std::string("[\"\xC3\0\"]", 6),
       "syntax error at byte 3: invalid NUL byte"},
      {std::string("[-\0", 3), "syntax error at byte 2: invalid NUL byte"},
      {std::string("[1\0", 3), "syntax error at byte 2: invalid NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadEveryWay(c.text).error, c.want);
  }
}

// Runs of plain string bytes are stepped over sixteen at a time where the
// target allows: whatever ends a run must be seen at any place in a block,
// after no block, one or many, and every plain byte must be passed over.
TEST(JsonReaderTest, PlainRunsEndAnywhere) {
  struct Case {
    std::string end;        // what follows the run
    std::string want_tail;  // of the string value, or the error's reason
    bool fails;
  };
  const Case cases[] = {
      {"\"", "", false},
      {"\\n\"", "\n", false},
      {"\xC3\xA9\"", "\xC3\xA9", false},
      {"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80", false},
      {"\x7F~ \"", "\x7F~ ", false},
      {"\x1F\"", "control character in string", true},
      {std::string("\0\"", 2), "invalid NUL byte", true},
      {"\x80\"", "invalid UTF-8", true},
      {"\xFF\"", "invalid UTF-8", true},
  };
  // Every byte that stands for itself, in turn.
  std::string plain_bytes;
  for (int c = 0x20; c < 0x80; ++c) {
    if (c != '"' && c != '\\') plain_bytes += static_cast<char>(c);
  }
  std::vector<std::size_t> runs;
  for (std::size_t run = 0; run < 48; ++run) runs.push_back(run);
  for (std::size_t run = 4096; run < 4096 + 32; ++run) runs.push_back(run);
  for (const std::size_t run : runs) {
    std::string plain;
    while (plain.size() < run) plain += plain_bytes;
    plain.resize(run);
    for (const Case& c : cases) {
      const std::string text = "\"" + plain + c.end + "  ";
      SCOPED_TRACE("run of " + std::to_string(run) + " then " + c.end);
      const Outcome got = Read(text, Split::kWhole, true);
      if (c.fails) {
        EXPECT_EQ(got.error, "syntax error at byte " + std::to_string(run + 1) +
                                 ": " + c.want_tail);
      } else {
        EXPECT_EQ(got.error, "");
        const std::string value = plain + c.want_tail;
        EXPECT_EQ(got.trace, "s:" + value.substr(0, kJsonPrefixBytes) +
                                 (value.size() > kJsonPrefixBytes ? "+" : "") +
                                 " w:" + value);
      }
    }
  }
}

// Nesting costs a bit per level, so it is as deep as the text is long.
TEST(JsonReaderTest, DeepNesting) {
  const std::size_t depth = 1'000'000;
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 3 ? "[" : "{\"k\":";
  text += "null";
  for (std::size_t i = depth; i-- > 0;) text += i % 3 ? "]" : "}";
  Recorder recorder;
  JsonReader reader(recorder);
  ASSERT_TRUE(reader.Add(text).has_value());
  EXPECT_TRUE(reader.Finish().has_value());

  // The closing brackets must match, level by level.
  text[text.size() - 2] = '}';
  JsonReader broken(recorder);
  Result<void> got = broken.Add(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "syntax error at byte " +
                                     std::to_string(text.size() - 2) +
                                     ": unexpected '}'");
}

TEST(JsonReaderTest, HandlerErrorStopsTheReading) {
  Recorder recorder;
  recorder.fail_at_event = 3;
  JsonReader reader(recorder);
  Result<void> got = reader.Add("[1, 2, 3");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "handler says no");
  EXPECT_EQ(recorder.trace, "[ num num");
  got = reader.Add("]");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "handler says no");
  got = reader.Finish();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "handler says no");
  EXPECT_EQ(recorder.trace, "[ num num");
}

// A number's end is seen only at the byte after it, or at the end of the
// text: its event comes then, before whatever follows is judged.
TEST(JsonReaderTest, NumberAtTheEndIsTakenBeforeTheEndIsJudged) {
  Recorder recorder;
  recorder.fail_at_event = 2;
  JsonReader reader(recorder);
  ASSERT_TRUE(reader.Add("[12").has_value());
  Result<void> got = reader.Finish();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "handler says no");
}

// The public conformance suite: what it calls valid ("y_") is read, what it
// calls invalid ("n_") fails, read whole, a byte at a time and in random
// pieces alike. The rest ("i_") must merely read the same every way.
TEST(JsonReaderTest, ConformanceSuite) {
  int valid = 0, invalid = 0;
  ForEachJsonSuiteText([&](const std::string& name, const std::string& text) {
    const Outcome got = ReadEveryWay(text, name.size() % 2 == 0);
    if (name.starts_with("y_")) {
      ++valid;
      EXPECT_EQ(got.error, "");
    } else if (name.starts_with("n_")) {
      ++invalid;
      EXPECT_NE(got.error, "");
    }
  });
  if (testing::Test::IsSkipped()) return;
  EXPECT_GT(valid, 90);
  EXPECT_GT(invalid, 180);
}

}  // namespace
}  // namespace morvena
