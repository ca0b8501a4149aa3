// One line of progress on standard error for long stages (stage, bytes done
// of the total, percent, rate), drawn only when standard error is a terminal
// and redrawn at most ten times a second. PrintLine erases it before writing,
// so the console lines read exactly as without it. Nothing here fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvena {

class Progress {
 public:
  // Begins a stage of `total` bytes, `done` of them done already, and draws
  // it.
  void Start(std::string_view stage, uint64_t total, uint64_t done = 0);
  // Counts `n` more bytes done; draws when a tenth of a second has passed or
  // the stage is complete.
  void Add(uint64_t n);
  // Erases the line, if one is drawn.
  void Clear();

 private:
  void Draw();

  bool enabled_ = false;
  bool drawn_ = false;
  std::string stage_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t done_at_start_ = 0;  // the rate counts what was done after Start
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_draw_;
};

// The whole percent of `total` that `done` is, as the line shows it: 100 for
// an empty stage, and for one that has done more than its total (an archive
// that grew while it was read); short of the total it stays below 100.
unsigned PercentDone(uint64_t done, uint64_t total);

// The process's one progress line.
Progress& TerminalProgress();

}  // namespace morvena
