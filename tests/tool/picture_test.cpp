// stats --png draws the histogram over labelled axes: the picture read back has a horizontal and
// a vertical axis, text beside each and above the plot, bars, and the median's mark; labels that
// are long or not ASCII stay inside the picture.
#include <png.h>

#include <algorithm>
#include <cstdio>

#include "cli_runner.h"

#ifdef KESTRO_CLI

namespace {

using kestro_cli_test::Kestro;
using kestro_cli_test::Result;
using kestro_cli_test::WriteText;
using kestro_test::ScratchDir;

constexpr const char* kSchema = R"({"recordLength": 40,
  "fields": [{"name": "n", "offset": 0, "length": 4, "type": "uint"},
             {"name": "word", "offset": 4, "length": 36, "type": "text"}],
  "keys": [{"name": "n", "parts": ["n"]},
           {"name": "word", "parts": ["word"], "duplicates": true}]})";

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // rows of RGB
  bool Is(int x, int y, uint8_t r, uint8_t g, uint8_t b) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return p[0] == r && p[1] == g && p[2] == b;
  }
  bool Black(int x, int y) const { return Is(x, y, 0, 0, 0); }
  // Whether any pixel of the rectangle [x0, x1) x [y0, y1) is black.
  bool AnyBlack(int x0, int y0, int x1, int y1) const {
    for (int y = std::max(y0, 0); y < std::min(y1, height); ++y)
      for (int x = std::max(x0, 0); x < std::min(x1, width); ++x)
        if (Black(x, y)) return true;
    return false;
  }
  bool Any(uint8_t r, uint8_t g, uint8_t b) const {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (Is(x, y, r, g, b)) return true;
    return false;
  }
};

// Reads an 8-bit RGB PNG through libpng, which checks every chunk on the way.
Picture ReadPng(const std::string& path) {
  Picture p;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << path << ": " << image.message;
    return p;
  }
  image.format = PNG_FORMAT_RGB;
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << path << ": " << image.message;
    p = {};
  }
  png_image_free(&image);
  return p;
}

// The longest run of black pixels in a row (horizontal) or a column, and where it lies.
struct Line {
  int at = -1;    // the row or column
  int start = 0;  // where the run begins along it
  int length = 0;
};
Line LongestBlackRun(const Picture& p, bool horizontal) {
  Line best;
  const int lines = horizontal ? p.height : p.width;
  const int along = horizontal ? p.width : p.height;
  for (int i = 0; i < lines; ++i) {
    int run = 0;
    for (int j = 0; j < along; ++j) {
      run = (horizontal ? p.Black(j, i) : p.Black(i, j)) ? run + 1 : 0;
      if (run > best.length) best = {i, j - run + 1, run};
    }
  }
  return best;
}

TEST(StatsPicture, TheHistogramHasAxesWithLabelsATitleBarsAndTheMedian) {
  ScratchDir dir;
  WriteText(dir.file("s.json"), kSchema);
  ASSERT_EQ(Kestro(dir, {"create", dir.file("t"), "--schema", dir.file("s.json")}).code, 0);
  std::string csv = "n,word\n";
  for (int i = 1; i <= 3000; ++i) {
    // Long words, some not ASCII: labels that must be cut to fit.
    csv += std::to_string(i * 7) + "," + (i % 3 ? "wörterbuch-eintrag-" : "lexicon-entry-") +
           std::to_string(i % 50) + "\n";
  }
  WriteText(dir.file("in.csv"), csv);
  ASSERT_EQ(Kestro(dir, {"load", dir.file("t"), dir.file("in.csv")}).code, 0);

  struct Case {
    const char* key;
    const char* buckets;
  };
  for (const Case c : {Case{"n", "10"}, Case{"n", "1"}, Case{"n", "1000"}, Case{"word", "25"}}) {
    SCOPED_TRACE(std::string(c.key) + ", " + c.buckets + " buckets");
    const std::string file = dir.file("h.png");
    std::remove(file.c_str());
    const Result r = Kestro(
        dir, {"stats", dir.file("t"), "--key", c.key, "--buckets", c.buckets, "--png", file});
    ASSERT_EQ(r.code, 0) << r.err;
    const Picture p = ReadPng(file);
    ASSERT_GT(p.width, 0);
    const Line x = LongestBlackRun(p, true);
    const Line y = LongestBlackRun(p, false);
    ASSERT_GT(x.length, p.width / 2) << "no horizontal axis";
    ASSERT_GT(y.length, p.height / 2) << "no vertical axis";
    const int plotTop = y.start;
    EXPECT_NEAR(y.start + y.length - 1, x.at, 6) << "the axes do not meet";
    // Text: counts left of the ticks, edges below them, the title above the plot.
    EXPECT_TRUE(p.AnyBlack(0, plotTop, y.at - 8, x.at + 8)) << "no labels of counts";
    EXPECT_TRUE(p.AnyBlack(0, x.at + 8, p.width, p.height)) << "no labels along the keys";
    EXPECT_TRUE(p.AnyBlack(0, 0, p.width, plotTop - 1)) << "no title";
    // Something is drawn at the very edge only if a label ran off the picture.
    EXPECT_FALSE(p.AnyBlack(p.width - 1, 0, p.width, p.height)) << "a label was cut by the edge";
    EXPECT_FALSE(p.AnyBlack(0, p.height - 1, p.width, p.height)) << "a label was cut by the edge";
    EXPECT_TRUE(p.Any(70, 110, 180)) << "no bars";
    EXPECT_TRUE(p.Any(200, 40, 40)) << "no median mark";
  }
}

}  // namespace

#endif  // KESTRO_CLI
