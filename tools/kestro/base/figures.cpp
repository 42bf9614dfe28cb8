// Counts, rates and seconds as the tool prints them.
#include "base/figures.h"

namespace kestro_cli {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Grouped(int64_t n) {
  // The magnitude in unsigned arithmetic, so that the smallest int64_t has one too.
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

std::string Counted(int64_t n, const std::string& noun) {
  return Grouped(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string Counted(int64_t n, const std::string& one, const std::string& many) {
  return Grouped(n) + " " + (n == 1 ? one : many);
}

std::string Rate(int64_t count, double seconds) {
  if (seconds <= 0) return "-";
  return Grouped(static_cast<int64_t>(count / seconds)) + "/s";
}

}  // namespace kestro_cli
