// Numbers for people: counts with thousands separators, rates and elapsed seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kestro_cli {

// Elapsed seconds since a point, and a count with thousands separators ("200,000").
double SecondsSince(std::chrono::steady_clock::time_point start);
std::string Grouped(int64_t n);
// "1 record", "2,000 records": a grouped count and its noun, plural unless the count is 1.
std::string Counted(int64_t n, const std::string& noun);
// "1 entry", "3 entries": for a noun whose plural is not the noun and an s.
std::string Counted(int64_t n, const std::string& one, const std::string& many);
// "31,250/s"; "-" when no time passed.
std::string Rate(int64_t count, double seconds);

}  // namespace kestro_cli
