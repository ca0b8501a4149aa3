#include "json/reader.h"

// Runs of plain string bytes are scanned sixteen at a time where the target
// has the vector instructions for it, chosen here at compile time; defining
// MORVENA_NO_VECTOR (CMake's MORVENA_VECTOR=OFF) keeps the plain loop alone.
#if !defined(MORVENA_NO_VECTOR) && defined(__SSE2__)
#define MORVENA_SKIP_SSE2 1
#include <emmintrin.h>
#elif !defined(MORVENA_NO_VECTOR) && defined(__ARM_NEON) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define MORVENA_SKIP_NEON 1
#include <arm_neon.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

namespace morvena {
namespace {

// Bytes that stand for themselves in a string: printable ASCII other than
// the quote and the backslash. Runs of them are passed on whole.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each byte's value as a hexadecimal digit, or -1.
constexpr std::array<std::int8_t, 256> kHex = [] {
  std::array<std::int8_t, 256> hex{};
  hex.fill(-1);
  for (int c = 0; c < 10; ++c) hex['0' + c] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    hex['a' + c] = hex['A' + c] = static_cast<std::int8_t>(10 + c);
  }
  return hex;
}();

int HexValue(char c) { return kHex[static_cast<unsigned char>(c)]; }

// What the byte after a backslash stands for; 0 where it is no one-byte
// escape.
constexpr std::array<char, 256> kEscaped = [] {
  std::array<char, 256> escaped{};
  escaped['"'] = '"';
  escaped['\\'] = '\\';
  escaped['/'] = '/';
  escaped['b'] = '\b';
  escaped['f'] = '\f';
  escaped['n'] = '\n';
  escaped['r'] = '\r';
  escaped['t'] = '\t';
  return escaped;
}();

// The code of the \uXXXX at `p` (its 'u' first), or -1 when its digits
// are not all hexadecimal.
int EscapedCode(const char* p) {
  const int d0 = HexValue(p[1]), d1 = HexValue(p[2]), d2 = HexValue(p[3]),
            d3 = HexValue(p[4]);
  return (d0 | d1 | d2 | d3) < 0 ? -1 : d0 << 12 | d1 << 8 | d2 << 4 | d3;
}

bool IsSurrogate(int code) { return code >= 0xD800 && code <= 0xDFFF; }

unsigned char Byte(const char* p) { return static_cast<unsigned char>(*p); }

// The events of brackets, which carry nothing else.
constexpr JsonEvent kBeginObject{JsonToken::kBeginObject};
constexpr JsonEvent kEndObject{JsonToken::kEndObject};
constexpr JsonEvent kBeginArray{JsonToken::kBeginArray};
constexpr JsonEvent kEndArray{JsonToken::kEndArray};
constexpr JsonEvent kTrue{JsonToken::kBool, true};
constexpr JsonEvent kFalse{JsonToken::kBool, false};
constexpr JsonEvent kNull{JsonToken::kNull};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNulByte = "invalid NUL byte";

}  // namespace

// A word of outer_ is taken or given back only where the depth crosses a
// multiple of 64.
inline void JsonReader::Push(bool object) {
  if (depth_ % 64 == 0) outer_.push_back(top_);
  top_ = top_ << 1 | std::uint64_t{object};
  ++depth_;
}

inline void JsonReader::Pop() {
  top_ >>= 1;
  if (--depth_ % 64 == 0) {
    top_ = outer_.back();
    outer_.pop_back();
  }
}

// Every event goes through here, so the handler's refusal is kept out of
// line.
[[gnu::always_inline]] inline bool JsonReader::Emit(const JsonEvent& event) {
  return handler_.Take(event) || Refused();
}

bool JsonReader::Refused() {
  failed_ = std::unexpected(handler_.Failure());
  return false;
}

Result<void> JsonReader::Add(std::string_view text) {
  if (!failed_) return failed_;
  piece_ = text.data();
  if (Read(text.data(), text.data() + text.size()) != nullptr) {
    offset_ += text.size();
  }
  return failed_;
}

Result<void> JsonReader::Finish() {
  if (!failed_) return failed_;
  piece_ = nullptr;  // Position(nullptr) is the end of the text
  switch (lex_) {
    case Lex::kBetween:
      if (expect_ == Expect::kDone) return failed_;
      break;
    case Lex::kZero:
    case Lex::kInt:
    case Lex::kFrac:
    case Lex::kExp:
      // A number ends with the text.
      EndNumber(nullptr);
      if (!failed_ || expect_ == Expect::kDone) return failed_;
      break;
    default:
      break;
  }
  return failed_ = morvena::Fail("unexpected end of JSON input");
}

// Each token is read by its own step, which returns where the token ended
// (lex_ is back to kBetween), or the end of the piece when the token goes on
// past it, or nullptr after a failure.
const char* JsonReader::Read(const char* p, const char* end) {
  if (p != end && lex_ != Lex::kBetween) {
    p = ReadToken(p, end);
    if (p == nullptr) return nullptr;
  }
  // Between tokens, where most bytes of most listings are: white space,
  // brackets and separators are taken here.
  while (p != end) {
    switch (*p) {
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        p = SkipSpace(p + 1, end);
        break;
      case ',':
        if (expect_ != Expect::kNext) return Fail(p, "unexpected ','");
        expect_ = TopIsObject() ? Expect::kKey : Expect::kValue;
        ++p;
        break;
      case ':':
        if (expect_ != Expect::kColon) return Fail(p, "unexpected ':'");
        expect_ = Expect::kValue;
        ++p;
        break;
      case '{':
      case '[': {
        const bool object = *p == '{';
        if (!ValueAllowed()) {
          return Fail(p, object ? "unexpected '{'" : "unexpected '['");
        }
        if (!Emit(object ? kBeginObject : kBeginArray)) return nullptr;
        // An empty one, common enough, ends at once and never touches the
        // stack.
        if (end - p >= 2 && p[1] == (object ? '}' : ']')) {
          if (!Emit(object ? kEndObject : kEndArray)) return nullptr;
          ValueEnded();
          p += 2;
          break;
        }
        Push(object);
        expect_ = object ? Expect::kFirstKey : Expect::kFirstValue;
        ++p;
        break;
      }
      case '}':
      case ']': {
        const bool object = *p == '}';
        const bool allowed =
            expect_ == (object ? Expect::kFirstKey : Expect::kFirstValue) ||
            (expect_ == Expect::kNext && TopIsObject() == object);
        if (!allowed) {
          return Fail(p, object ? "unexpected '}'" : "unexpected ']'");
        }
        Pop();
        if (!Emit(object ? kEndObject : kEndArray)) return nullptr;
        ValueEnded();
        ++p;
        break;
      }
      case 'n':
        // A whole null in place, the one literal a listing repeats.
        if (end - p >= 4 && std::memcmp(p, "null", 4) == 0 && ValueAllowed()) {
          if (!Emit(kNull)) return nullptr;
          ValueEnded();
          p += 4;
          break;
        }
        p = StartLiteral(p, end, "null", kNull);
        if (p == nullptr) return nullptr;
        break;
      default:
        p = StartToken(p, end);
        if (p == nullptr) return nullptr;
        break;
    }
  }
  return p;
}

// Runs of spaces go eight at a time: indentation and padding are mostly
// that.
const char* JsonReader::SkipSpace(const char* p, const char* end) {
  constexpr std::uint64_t kEightSpaces = 0x2020'2020'2020'2020;
  std::uint64_t eight;
  while (end - p >= 8 && (std::memcpy(&eight, p, 8), eight == kEightSpaces)) {
    p += 8;
  }
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
    ++p;
  }
  return p;
}

// Goes on with the token that the last piece ended in.
const char* JsonReader::ReadToken(const char* p, const char* end) {
  switch (lex_) {
    case Lex::kBetween:
      return p;
    case Lex::kString:
    case Lex::kUtf8:
      return ReadString(p, end);
    case Lex::kEscape:
    case Lex::kHex:
    case Lex::kLowHex:
    case Lex::kLowBackslash:
    case Lex::kLowU:
      p = ReadEscape(p, end);
      return p == nullptr || lex_ != Lex::kString ? p : ReadString(p, end);
    case Lex::kLiteral:
      return ReadLiteral(p, end);
    case Lex::kBom:
      return ReadBom(p, end);
    default:
      return ReadNumber(p, end);
  }
}

// A value token, or a byte that starts none.
const char* JsonReader::StartToken(const char* p, const char* end) {
  switch (*p) {
    case '"':
      key_ = expect_ == Expect::kFirstKey || expect_ == Expect::kKey;
      BeginValueToken(Lex::kString);
      if (key_) misplaced_ = false;
      wanted_ = !key_ && !misplaced_ && handler_.WantsString();
      prefix_size_ = 0;
      longer_ = false;
      return ReadString(p + 1, end);
    case '-':
      BeginValueToken(Lex::kMinus);
      return ReadNumber(p + 1, end);
    case '0':
      BeginValueToken(Lex::kZero);
      return ReadNumber(p + 1, end);
    case 't':
      return StartLiteral(p, end, "true", kTrue);
    case 'f':
      return StartLiteral(p, end, "false", kFalse);
    case 'n':
      return StartLiteral(p, end, "null", kNull);
    case '\0':
      return Fail(p, kNulByte);
    default:
      if (IsDigit(*p)) {
        BeginValueToken(Lex::kInt);
        return ReadNumber(p + 1, end);
      }
      if (Position(p) == 0 && *p == kByteOrderMark[0]) {
        lex_ = Lex::kBom;
        bom_seen_ = 1;
        return ReadBom(p + 1, end);
      }
      return Fail(p, "unexpected character");
  }
}

namespace {

// Steps over bytes that stand for themselves in a string, one at a time.
// Every build has it for the last few bytes, and one build of the tests runs
// it alone.
const char* SkipPlainBytes(const char* p, const char* end) {
  while (p != end && kPlain[Byte(p)]) ++p;
  return p;
}

#if defined(MORVENA_SKIP_SSE2)
// Sixteen at a time (SSE2 is in every x86-64 processor): compared as signed
// bytes, a control character and any byte of a multi-byte character are
// both below 0x20.
const char* SkipPlain(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i sixteen =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(sixteen, quote),
                                  _mm_cmpeq_epi8(sixteen, backslash)),
                     _mm_cmplt_epi8(sixteen, space));
    if (const int mask = _mm_movemask_epi8(stops); mask != 0) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
    p += 16;
  }
  return SkipPlainBytes(p, end);
}
#elif defined(MORVENA_SKIP_NEON)
// Sixteen at a time, as signed bytes like the SSE2 path. NEON has no byte
// mask, so each 16-bit lane of the comparison is shifted and narrowed to a
// byte: four bits a byte, in order, in one 64-bit word.
const char* SkipPlain(const char* p, const char* end) {
  const int8x16_t quote = vdupq_n_s8('"');
  const int8x16_t backslash = vdupq_n_s8('\\');
  const int8x16_t space = vdupq_n_s8(0x20);
  while (end - p >= 16) {
    const int8x16_t sixteen = vld1q_s8(reinterpret_cast<const int8_t*>(p));
    const uint8x16_t stops = vorrq_u8(
        vorrq_u8(vceqq_s8(sixteen, quote), vceqq_s8(sixteen, backslash)),
        vcltq_s8(sixteen, space));
    const std::uint64_t mask = vget_lane_u64(
        vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(stops), 4)), 0);
    if (mask != 0) return p + std::countr_zero(mask) / 4;
    p += 16;
  }
  return SkipPlainBytes(p, end);
}
#else
const char* SkipPlain(const char* p, const char* end) {
  return SkipPlainBytes(p, end);
}
#endif

}  // namespace

const char* JsonReader::ReadString(const char* p, const char* end) {
  const char* run = p;  // decoded bytes not yet passed on
  while (true) {
    // The rest of a multi-byte character: each byte within its range.
    while (utf8_due_ > 0) {
      if (p == end) {
        lex_ = Lex::kUtf8;
        Pass(run, p);
        return p;
      }
      if (Byte(p) < utf8_low_ || Byte(p) > utf8_high_) {
        return Fail(p, *p == '\0' ? kNulByte : "invalid UTF-8");
      }
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      --utf8_due_;
      ++p;
    }
    lex_ = Lex::kString;
    p = SkipPlain(p, end);
    if (p == end) {
      Pass(run, p);
      return p;
    }
    const unsigned char c = Byte(p);
    if (c == '"') {
      lex_ = Lex::kBetween;
      if (misplaced_) return Fail(p, "unexpected string");
      JsonEvent event{key_ ? JsonToken::kKey : JsonToken::kString};
      if (prefix_size_ == 0) {
        // Nothing passed on yet: the whole string is this run, read in
        // place.
        const std::size_t size = static_cast<std::size_t>(p - run);
        if (wanted_ && size > 0)
          handler_.TakeBytes(std::string_view(run, size));
        event.prefix = std::string_view(run, std::min(size, kJsonPrefixBytes));
        event.longer = size > kJsonPrefixBytes;
      } else {
        Pass(run, p);
        event.prefix = std::string_view(prefix_, prefix_size_);
        event.longer = longer_;
      }
      if (!Emit(event)) return nullptr;
      if (key_) {
        expect_ = Expect::kColon;
      } else {
        ValueEnded();
      }
      return p + 1;
    }
    if (c == '\\') {
      Pass(run, p);
      // Most escapes are whole in the piece, and no surrogate.
      if (end - p >= 2 && kEscaped[Byte(p + 1)] != 0) {
        Pass(&kEscaped[Byte(p + 1)], &kEscaped[Byte(p + 1)] + 1);
        p += 2;
        run = p;
        continue;
      }
      if (end - p >= 6 && p[1] == 'u') {
        if (const int code = EscapedCode(p + 1);
            code >= 0 && !IsSurrogate(code)) {
          PassCode(static_cast<std::uint32_t>(code));
          p += 6;
          run = p;
          continue;
        }
      }
      lex_ = Lex::kEscape;
      p = ReadEscape(p + 1, end);
      if (p == nullptr || lex_ != Lex::kString) return p;
      run = p;
      continue;
    }
    if (c < 0x20) {
      return Fail(p, c == 0 ? kNulByte : "control character in string");
    }
    // The lead byte of a multi-byte character (RFC 3629): no overlong
    // form, no surrogate, nothing past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      utf8_due_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8_due_ = 2;
      if (c == 0xE0) utf8_low_ = 0xA0;
      if (c == 0xED) utf8_high_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_due_ = 3;
      if (c == 0xF0) utf8_low_ = 0x90;
      if (c == 0xF4) utf8_high_ = 0x8F;
    } else {
      return Fail(p, "invalid UTF-8");
    }
    ++p;
  }
}

// Reads on in an escape until it ends (lex_ is back to kString) or the
// piece does.
const char* JsonReader::ReadEscape(const char* p, const char* end) {
  while (p != end && lex_ != Lex::kString) {
    switch (lex_) {
      case Lex::kEscape:
        p = ReadEscapedByte(p);
        break;
      case Lex::kLowBackslash:
      case Lex::kLowU:
        if (*p != (lex_ == Lex::kLowBackslash ? '\\' : 'u')) {
          return Fail(
              p, *p == '\0' ? kNulByte : "high surrogate without a low one");
        }
        lex_ = lex_ == Lex::kLowBackslash ? Lex::kLowU : Lex::kLowHex;
        hex_digits_ = 0;
        code_ = 0;
        ++p;
        break;
      default:
        p = ReadHex(p);
        break;
    }
    if (p == nullptr) return p;
  }
  return p;
}

const char* JsonReader::ReadEscapedByte(const char* p) {
  if (*p == 'u') {
    lex_ = Lex::kHex;
    hex_digits_ = 0;
    code_ = 0;
    return p + 1;
  }
  if (kEscaped[Byte(p)] == 0) {
    return Fail(p, *p == '\0' ? kNulByte : "invalid escape");
  }
  Pass(&kEscaped[Byte(p)], &kEscaped[Byte(p)] + 1);
  lex_ = Lex::kString;
  return p + 1;
}

const char* JsonReader::ReadHex(const char* p) {
  const int digit = HexValue(*p);
  if (digit < 0) return Fail(p, *p == '\0' ? kNulByte : "invalid \\u escape");
  code_ = code_ * 16 + static_cast<std::uint32_t>(digit);
  if (++hex_digits_ < 4) return p + 1;

  const bool high = code_ >= 0xD800 && code_ <= 0xDBFF;
  const bool low = code_ >= 0xDC00 && code_ <= 0xDFFF;
  if (lex_ == Lex::kLowHex) {
    if (!low) return Fail(p, "high surrogate without a low one");
    PassCode(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (code_ - 0xDC00));
  } else if (high) {
    high_surrogate_ = code_;
    lex_ = Lex::kLowBackslash;
    return p + 1;
  } else if (low) {
    return Fail(p, "low surrogate without a high one");
  } else {
    PassCode(code_);
  }
  lex_ = Lex::kString;
  return p + 1;
}

void JsonReader::PassCode(std::uint32_t code) {
  if (PrefixOnlyFull()) {
    longer_ = true;
    return;
  }
  char utf8[4];
  std::size_t n;
  if (code < 0x80) {
    utf8[0] = static_cast<char>(code);
    n = 1;
  } else if (code < 0x800) {
    utf8[0] = static_cast<char>(0xC0 | (code >> 6));
    utf8[1] = static_cast<char>(0x80 | (code & 0x3F));
    n = 2;
  } else if (code < 0x10000) {
    utf8[0] = static_cast<char>(0xE0 | (code >> 12));
    utf8[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    utf8[2] = static_cast<char>(0x80 | (code & 0x3F));
    n = 3;
  } else {
    utf8[0] = static_cast<char>(0xF0 | (code >> 18));
    utf8[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    utf8[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    utf8[3] = static_cast<char>(0x80 | (code & 0x3F));
    n = 4;
  }
  Pass(utf8, utf8 + n);
}

void JsonReader::Pass(const char* begin, const char* end) {
  if (begin == end || misplaced_) return;
  if (PrefixOnlyFull()) {
    longer_ = true;
    return;
  }
  const std::size_t size = static_cast<std::size_t>(end - begin);
  const std::size_t room = kJsonPrefixBytes - prefix_size_;
  if (room > 0) {
    std::memcpy(prefix_ + prefix_size_, begin, std::min(size, room));
    prefix_size_ += std::min(size, room);
  }
  if (size > room) longer_ = true;
  if (wanted_) handler_.TakeBytes(std::string_view(begin, size));
}

const char* JsonReader::ReadNumber(const char* p, const char* end) {
  while (p < end) {
    const char c = *p;
    switch (lex_) {
      case Lex::kMinus:
        if (!IsDigit(c))
          return Fail(p, c == '\0' ? kNulByte : "invalid number");
        lex_ = c == '0' ? Lex::kZero : Lex::kInt;
        break;
      case Lex::kInt:
      case Lex::kFrac:
      case Lex::kExp:
        while (IsDigit(*p)) {
          if (++p == end) return p;
        }
        if (lex_ == Lex::kExp) return EndNumber(p);
        [[fallthrough]];
      case Lex::kZero:
        if (*p == '.' && lex_ != Lex::kFrac) {
          lex_ = Lex::kDot;
        } else if (*p == 'e' || *p == 'E') {
          lex_ = Lex::kExpMark;
        } else {
          return EndNumber(p);
        }
        break;
      case Lex::kDot:
        if (!IsDigit(c))
          return Fail(p, c == '\0' ? kNulByte : "invalid number");
        lex_ = Lex::kFrac;
        break;
      case Lex::kExpMark:
        if (c == '+' || c == '-') {
          lex_ = Lex::kExpSign;
          break;
        }
        [[fallthrough]];
      case Lex::kExpSign:
        if (!IsDigit(c))
          return Fail(p, c == '\0' ? kNulByte : "invalid number");
        lex_ = Lex::kExp;
        break;
      default:
        break;
    }
    ++p;
  }
  return p;
}

// The number ended just before `p` (nullptr: at the end of the text); `p`
// itself is read again as the start of what follows.
const char* JsonReader::EndNumber(const char* p) {
  lex_ = Lex::kBetween;
  if (misplaced_) return FailAt(Position(p) - 1, "unexpected number");
  if (!Emit({JsonToken::kNumber})) return nullptr;
  ValueEnded();
  return p;
}

const char* JsonReader::StartLiteral(const char* p, const char* end,
                                     std::string_view word,
                                     const JsonEvent& event) {
  misplaced_ = !ValueAllowed();
  literal_event_ = &event;
  // Most often the whole word is at hand.
  if (static_cast<std::size_t>(end - p) >= word.size() &&
      std::memcmp(p, word.data(), word.size()) == 0) {
    return EndLiteral(p + word.size() - 1);
  }
  literal_ = word.data() + 1;
  lex_ = Lex::kLiteral;
  return ReadLiteral(p + 1, end);
}

const char* JsonReader::ReadLiteral(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != *literal_) {
      return Fail(p, *p == '\0' ? kNulByte : "invalid literal");
    }
    if (*++literal_ == '\0') return EndLiteral(p);
  }
  return p;
}

// The literal's last byte is at `last`.
const char* JsonReader::EndLiteral(const char* last) {
  lex_ = Lex::kBetween;
  if (misplaced_) {
    return Fail(last, literal_event_->token == JsonToken::kNull
                          ? "unexpected 'null'"
                      : literal_event_->boolean ? "unexpected 'true'"
                                                : "unexpected 'false'");
  }
  if (!Emit(*literal_event_)) return nullptr;
  ValueEnded();
  return last + 1;
}

// A text may not begin with a byte-order mark. Its bytes are read as one
// token: the first that does not continue it fails.
const char* JsonReader::ReadBom(const char* p, const char* end) {
  for (; p != end; ++p) {
    if (*p != kByteOrderMark[bom_seen_]) {
      return Fail(p, *p == '\0' ? kNulByte : "unexpected character");
    }
    if (++bom_seen_ == kByteOrderMark.size()) {
      return FailAt(0, "byte-order mark is not allowed");
    }
  }
  return p;
}

std::nullptr_t JsonReader::FailAt(std::size_t position,
                                  std::string_view reason) {
  failed_ = morvena::Fail("syntax error at byte " + std::to_string(position) +
                          ": " + std::string(reason));
  return nullptr;
}

std::nullptr_t JsonReader::Fail(const char* p, std::string_view reason) {
  return FailAt(Position(p), reason);
}

}  // namespace morvena
