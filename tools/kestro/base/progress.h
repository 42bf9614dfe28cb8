// A progress bar on stderr, drawn only when stderr is a terminal, so that pipes and logs stay
// clean. Redrawn at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/figures.h"

namespace kestro_cli {

class Progress {
 public:
  // total 0: unknown, only the count and the rate are shown.
  Progress(std::string label, int64_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Update(int64_t done);
  void Finish();  // clears the bar's line

 private:
  void Draw(int64_t done);

  std::string label_;
  int64_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace kestro_cli
