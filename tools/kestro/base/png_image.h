// A small picture written as PNG: an RGB canvas with filled rectangles and labels in a fixed
// bitmap font, and text chunks for a title and a description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro_cli {

struct Rgb {
  uint8_t r, g, b;
};

class Canvas {
 public:
  Canvas(int width, int height, Rgb background);
  void Fill(int x, int y, int width, int height, Rgb color);  // clipped to the canvas
  // Text with its top-left corner at (x, y), each font pixel `scale` pixels square; clipped.
  void Text(int x, int y, std::string_view text, Rgb color, int scale = 1);
  // Writes the PNG; false (errno set) when the file cannot be written.
  bool WritePng(const std::string& path,
                const std::vector<std::pair<std::string, std::string>>& text) const;
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_;
  int height_;
  std::vector<uint8_t> pixels_;  // rows of RGB
};

}  // namespace kestro_cli
