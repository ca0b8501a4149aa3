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
  const unsigned percent =
      total_ == 0 ? 100 : static_cast<unsigned>(done_ * 100.0 / total_);
  std::string line = "\r" + stage_ + "  " + MiB(done_) + " of " + MiB(total_) +
                     "  " + std::to_string(percent) + "%";
  if (seconds > 0.05) {
    line += "  " + MiB((done_ - done_at_start_) / seconds) + "/s";
  }
  line += "\033[K";
  WriteErr(line);
  drawn_ = true;
}

Progress& TerminalProgress() {
  static Progress progress;
  return progress;
}

}  // namespace morvena
