// The progress bar.
#include "base/progress.h"

#include <unistd.h>
#include <cstdio>

#include "base/settings.h"

namespace kestro_cli {

// last_ copies start_, which relies on start_ being declared before it in the class.
Progress::Progress(std::string label, int64_t total)
    : label_(std::move(label)),
      total_(total),
      enabled_(::isatty(STDERR_FILENO) == 1 && !Settings().quiet),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() { Finish(); }

void Progress::Update(int64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first call draws at once. Skipped calls leave last_ alone, so the 100 ms run from the last
  // drawing.
  if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  Draw(done);
}

void Progress::Draw(int64_t done) {
  const double seconds = SecondsSince(start_);
  std::string line = "\r" + label_ + " ";
  if (total_ > 0) {
    constexpr int kWidth = 30;
    // Capping at 1.0 keeps kWidth - filled from going negative. For 50 of 200 the fraction is
    // 0.25, giving 7 marks and 25%.
    const double fraction = done >= total_ ? 1.0 : static_cast<double>(done) / total_;
    const int filled = static_cast<int>(fraction * kWidth);
    line += "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    line += std::to_string(static_cast<int>(fraction * 100)) + "% ";
    line += Grouped(done) + "/" + Grouped(total_);
  } else {
    line += Grouped(done);
  }
  line += "  " + Rate(done, seconds) + "\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Finish() {
  if (!enabled_ || !drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  // With this cleared, the destructor writes nothing after an explicit Finish.
  drawn_ = false;
}

}  // namespace kestro_cli
