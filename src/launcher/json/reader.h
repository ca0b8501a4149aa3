// A push reader of JSON text (RFC 8259). It is fed the text in pieces of any
// size, down to one byte, checks the whole grammar as the bytes come and
// hands each token to a handler as an event. It keeps no text beyond the
// first kJsonPrefixBytes decoded bytes of the string being read; a handler
// that wants a string whole is handed its decoded bytes as they come.
// Nesting costs a bit per level.
//
// Fails with "syntax error at byte N: REASON", N being the offset of the
// byte that broke the grammar (for a whole token that may not stand where it
// does, its last byte), with "unexpected end of JSON input" when the text
// stops short of one whole value, or with the handler's own error. No input
// byte is echoed in a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvena {

enum class JsonToken : std::uint8_t {
  kNull,
  kBool,
  kNumber,  // checked against the grammar only: no value is read
  kString,
  kKey,
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
};

// Enough of a key to tell it from every field name we match against, even
// when each of its letters folds from a multi-byte character.
inline constexpr std::size_t kJsonPrefixBytes = 32;

struct JsonEvent {
  JsonToken token = JsonToken::kNull;
  bool boolean = false;       // kBool
  std::string_view prefix{};  // kString, kKey: the first decoded bytes
  bool longer = false;        // kString, kKey: the text goes on past `prefix`
};

class JsonHandler {
 public:
  virtual ~JsonHandler() = default;

  // False stops the reading: the reader fails with Failure() from then on.
  [[nodiscard]] virtual bool Take(const JsonEvent& event) = 0;
  // Why Take returned false. Asked once, right after.
  virtual Error Failure() = 0;

  // A string value (not a key) begins: true to be handed its decoded bytes,
  // piece by piece as they come, before its kString event.
  virtual bool WantsString() { return false; }
  virtual void TakeBytes(std::string_view /*decoded*/) {}
};

class JsonReader {
 public:
  explicit JsonReader(JsonHandler& handler) : handler_(handler) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Reads the next piece of the text. After a failure every call fails the
  // same way.
  [[nodiscard]] Result<void> Add(std::string_view text);

  // The text has ended: it must have held exactly one value.
  [[nodiscard]] Result<void> Finish();

 private:
  // What the grammar allows next, between tokens.
  enum class Expect : std::uint8_t {
    kValue,       // at the start, after ':', after ',' in an array
    kFirstValue,  // after '[': a value or ']'
    kFirstKey,    // after '{': a key or '}'
    kKey,         // after ',' in an object
    kColon,       // after a key
    kNext,        // after a member or element: ',' or the closing bracket
    kDone,        // after the top-level value: nothing but white space
  };
  // Where inside a token the reader stands.
  enum class Lex : std::uint8_t {
    kBetween,  // white space between tokens
    kBom,      // the first bytes might be a byte-order mark
    kString,
    kUtf8,          // inside a multi-byte character
    kEscape,        // after a backslash
    kHex,           // the digits of \uXXXX
    kLowBackslash,  // a high surrogate wants a low one: its backslash
    kLowU,          // ... its 'u'
    kLowHex,        // ... its digits
    kMinus,
    kZero,
    kInt,
    kDot,
    kFrac,
    kExpMark,
    kExpSign,
    kExp,
    kLiteral,
  };

  // Each step reads from `p` and returns where it stopped, or nullptr after
  // storing the failure in failed_.
  const char* Read(const char* p, const char* end);
  const char* ReadToken(const char* p, const char* end);
  const char* StartToken(const char* p, const char* end);
  // `event` is one of the reader's own, which outlive any piece.
  const char* StartLiteral(const char* p, const char* end,
                           std::string_view word, const JsonEvent& event);
  const char* EndLiteral(const char* last);
  const char* ReadString(const char* p, const char* end);
  const char* ReadEscape(const char* p, const char* end);
  const char* ReadEscapedByte(const char* p);
  const char* SkipSpace(const char* p, const char* end);
  const char* ReadHex(const char* p);
  const char* ReadNumber(const char* p, const char* end);
  const char* EndNumber(const char* p);
  const char* ReadLiteral(const char* p, const char* end);
  const char* ReadBom(const char* p, const char* end);

  bool ValueAllowed() const {
    return expect_ == Expect::kValue || expect_ == Expect::kFirstValue;
  }
  // A value token begins: one that may not stand here is read to its end
  // all the same, and fails there.
  void BeginValueToken(Lex lex) {
    lex_ = lex;
    misplaced_ = !ValueAllowed();
  }
  void ValueEnded() { expect_ = depth_ == 0 ? Expect::kDone : Expect::kNext; }
  void Push(bool object);
  void Pop();
  bool TopIsObject() const { return top_ & 1; }
  // Decoded string bytes: into the prefix, and on to the handler if wanted.
  void Pass(const char* begin, const char* end);
  // Nothing more of the string is kept or handed on.
  bool PrefixOnlyFull() const {
    return !wanted_ && prefix_size_ == kJsonPrefixBytes;
  }
  void PassCode(std::uint32_t code);
  bool Emit(const JsonEvent& event);
  [[gnu::cold, gnu::noinline]] bool Refused();
  std::size_t Position(const char* p) const {
    return offset_ + static_cast<std::size_t>(p - piece_);
  }
  std::nullptr_t FailAt(std::size_t position, std::string_view reason);
  std::nullptr_t Fail(const char* p, std::string_view reason);

  JsonHandler& handler_;
  Result<void> failed_;
  const char* piece_ = nullptr;  // the piece being read
  std::size_t offset_ = 0;       // of piece_ in the whole text
  Lex lex_ = Lex::kBetween;
  Expect expect_ = Expect::kValue;
  // A bit per open container, 1 for an object: the innermost (up to 64)
  // in top_, the innermost lowest, the outer ones 64 to a word in outer_.
  std::uint64_t top_ = 0;
  std::vector<std::uint64_t> outer_;
  std::size_t depth_ = 0;

  // The token being read.
  bool misplaced_ = false;  // fails at its last byte
  bool key_ = false;
  bool wanted_ = false;  // the handler takes its decoded bytes
  char prefix_[kJsonPrefixBytes];
  std::size_t prefix_size_ = 0;
  bool longer_ = false;
  std::uint8_t utf8_due_ = 0;       // continuation bytes still to come
  unsigned char utf8_low_ = 0x80;   // range of the next one
  unsigned char utf8_high_ = 0xBF;  //
  std::uint8_t hex_digits_ = 0;
  std::uint32_t code_ = 0;
  std::uint32_t high_surrogate_ = 0;
  const char* literal_ = nullptr;  // the rest of "true", "false" or "null"
  const JsonEvent* literal_event_ = nullptr;  // the literal's, when whole
  std::uint8_t bom_seen_ = 0;
};

}  // namespace morvena
