// The decoders of the release listing's records, as handlers of the JSON
// reader: they check each value's type where a field is read and tell a
// ListingUse what the text holds, field by field, as it arrives. What is
// kept is the use's to decide; the decoders keep nothing but their state.
// A value of the wrong type fails with "cannot decode TYPE into WHAT".
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "json/reader.h"

namespace morvena {

// The text fields of a release and of its assets.
enum class StringField { kTagName, kName, kBrowserDownloadURL, kDownloadURL };

class ListingUse {
 public:
  virtual ~ListingUse() = default;

  // False once the use wants nothing more: the rest is checked alone, and
  // the use told nothing of it. Asked after each release.
  virtual bool Keeping() const { return true; }

  // A string value under `field` begins; it replaces what the field held.
  // Its decoded bytes follow through TakeBytes, piece by piece.
  virtual void BeginString(StringField field) = 0;
  virtual void TakeBytes(std::string_view decoded) = 0;

  // An element of the listing, an object or null.
  virtual void BeginRelease() {}
  virtual void SetPreRelease(bool /*value*/) {}
  // An "assets" key with a list, which replaces the earlier one, or null.
  virtual void ClearAssets() {}
  // An element of "assets", an object or null.
  virtual void BeginAsset() {}
  virtual void EndAsset() {}
  virtual void EndRelease() {}
};

// One element of "assets". The listing decoder and ReleaseAsset::UnmarshalJSON
// both go through it, so an element means the same wherever it is decoded.
class AssetDecoder : public JsonHandler {
 public:
  explicit AssetDecoder(ListingUse& use) : use_(use) {}

  // Ready for the next element; without `keeping`, it is only checked.
  void Reset(bool keeping) {
    state_ = State::kStart;
    keeping_ = keeping;
  }
  bool Done() const { return state_ == State::kDone; }

  bool Take(const JsonEvent& event) override;
  Error Failure() override { return error_; }
  bool WantsString() override;
  void TakeBytes(std::string_view decoded) override { use_.TakeBytes(decoded); }

 private:
  enum class State { kStart, kKey, kValue, kSkip, kDone };

  bool Stop(Error error) {
    error_ = std::move(error);
    return false;
  }

  void Select(const char* name, StringField field) {
    field_name_ = name;
    field_ = field;
  }

  ListingUse& use_;
  State state_ = State::kStart;
  bool keeping_ = true;
  const char* field_name_ = nullptr;  // of the selected field, or none
  StringField field_ = StringField::kName;
  std::size_t depth_ = 0;  // of the value skipped
  Error error_;
};

// The whole listing: an array (or null) of release objects (or nulls).
class ListingDecoder : public JsonHandler {
 public:
  explicit ListingDecoder(ListingUse& use)
      : use_(use), keeping_(use.Keeping()), asset_(use) {}

  bool Take(const JsonEvent& event) override;
  Error Failure() override { return error_; }
  bool WantsString() override;
  void TakeBytes(std::string_view decoded) override { use_.TakeBytes(decoded); }

 private:
  enum class State { kTop, kList, kKey, kValue, kSkip, kAssets, kAsset, kEnd };
  enum class Field { kNone, kTagName, kPreRelease, kAssets };

  // Out of line, so that Take itself needs no stack frame.
  [[gnu::noinline]] bool TakeTop(const JsonEvent& event);
  [[gnu::noinline]] bool TakeElement(const JsonEvent& event);
  [[gnu::noinline]] bool TakeKey(const JsonEvent& event);
  [[gnu::noinline]] bool TakeValue(const JsonEvent& event);
  [[gnu::noinline]] bool TakeAsset(const JsonEvent& event);
  [[gnu::noinline]] bool BeginRelease();
  [[gnu::noinline]] bool EndRelease();  // only while keeping
  bool Stop(Error error) {
    error_ = std::move(error);
    return false;
  }

  ListingUse& use_;
  bool keeping_ = true;  // the use has not yet got all it wants
  AssetDecoder asset_;
  State state_ = State::kTop;
  Field field_ = Field::kNone;
  std::size_t depth_ = 0;  // of the value skipped
  Error error_;
};

}  // namespace morvena
