// A fixed 5 x 7 pixel font for the labels of pictures: printable ASCII, one glyph per byte in
// a cell of 6 x 8 pixels (a column and a row of space), drawn at any whole scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kestro_cli {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;
constexpr int kCellWidth = kGlyphWidth + 1;
constexpr int kCellHeight = kGlyphHeight + 1;

// Text is drawn a glyph per character: printable ASCII as itself, any other byte or UTF-8
// sequence as one '?'.
size_t GlyphCount(std::string_view text);
// The width in pixels of text drawn at `scale` (no space after its last cell).
int TextWidth(std::string_view text, int scale = 1);

// Calls plot(x, y) for every set pixel of `text` with its top-left corner at (0, 0), at 1 x 1
// pixels per font pixel; the caller scales.
void ForEachTextPixel(std::string_view text, const std::function<void(int x, int y)>& plot);

}  // namespace kestro_cli
