#include "base/progress.h"

#include <unistd.h>

#include <cstdio>

namespace morvena {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

void WriteErr(std::string_view text) {
  // Progress is a courtesy: a failed write is not worth a word.
  while (!text.empty()) {
    ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string MiB(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.1f MiB", bytes / (1 << 20));
  return buf;
}

}  // namespace

void Progress::Start(std::string_view stage, uint64_t total, uint64_t done) {
  enabled_ = isatty(STDERR_FILENO) == 1;
  if (!enabled_) return;
  stage_ = stage;
  total_ = total;
  done_ = done;
  done_at_start_ = done;
  started_ = Clock::now();
  Draw();
}

void Progress::Add(uint64_t n) {
  if (!enabled_) return;
  done_ += n;
  Clock::time_point now = Clock::now();
  if (now - last_draw_ >= kRedrawEvery || done_ >= total_) Draw();
}

void Progress::Clear() {
  if (!drawn_) return;
  WriteErr("\r\033[K");
  drawn_ = false;
}

void Progress::Draw() {
  last_draw_ = Clock::now();
  const double seconds =
      std::chrono::duration<double>(last_draw_ - started_).count();
  std::string line = "\r" + stage_ + "  " + MiB(done_) + " of " + MiB(total_) +
                     "  " + std::to_string(PercentDone(done_, total_)) + "%";
  if (seconds > 0.05) {
    line += "  " + MiB((done_ - done_at_start_) / seconds) + "/s";
  }
  line += "\033[K";
  WriteErr(line);
  drawn_ = true;
}

// The byte counts beside it tell how far past its total a stage went; a
// percentage past 100 would say no more. Below the total, done * 100 is
// exact in 128 bits.
unsigned PercentDone(uint64_t done, uint64_t total) {
  if (done >= total) return 100;
  return static_cast<unsigned>(static_cast<unsigned __int128>(done) * 100 /
                               total);
}

Progress& TerminalProgress() {
  static Progress progress;
  return progress;
}

}  // namespace morvena
