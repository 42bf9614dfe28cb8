// The picture of a histogram: bars over labelled axes (counts up the left, the buckets' edges
// along the bottom), a title, and marks for the median and the quartiles with a legend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestro_cli {

struct HistogramPicture {
  std::string title;               // drawn above the plot ("key n: 20,000 entries")
  std::string axis;                // names the horizontal axis ("key n")
  std::vector<std::string> edges;  // each bucket's first value, then the end of the last one
  std::vector<int64_t> counts;     // one per bucket
  // The quartiles as positions along the buckets (0 .. buckets): p25, median, p75.
  std::vector<double> quartiles;
  // The PNG's text chunks.
  std::string chunkTitle;
  std::string description;
};

// Writes the picture as a PNG; false (errno set) when the file cannot be written.
bool WriteHistogramPng(const HistogramPicture& picture, const std::string& file);

// The step between the labelled counts of an axis that reaches `most`: 1, 2 or 5 times a power
// of ten, so that there are at most `ticks` steps.
int64_t AxisStep(int64_t most, int ticks);

}  // namespace kestro_cli
