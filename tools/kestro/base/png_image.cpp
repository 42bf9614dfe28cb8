// PNG encoding through libpng: 8-bit RGB rows, and tEXt chunks for the title and description.
#include "base/png_image.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/bitmap_font.h"

namespace kestro_cli {

namespace {

// The file written and libpng's state, given back however the writing ends.
struct PngWriter {
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() {
    // Either pointer may still be null when its creation failed; libpng then has nothing to free
    // for it.
    png_destroy_write_struct(&png, &info);
    if (file != nullptr) std::fclose(file);
  }
};

// libpng reports an error by jumping back to the setjmp of Write: nothing with a destructor is
// made between the two.
bool Write(PngWriter& w, int width, int height, std::vector<png_bytep>& rows,
           std::vector<png_text>& text) {
  // setjmp returns 0 on the direct call and nonzero when libpng jumps back. The vectors belong to
  // the caller, so the jump skips no destructor.
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_init_io(w.png, w.file);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The text has to be set before png_write_info, which writes it ahead of the image data.
  png_set_text(w.png, w.info, text.data(), static_cast<int>(text.size()));
  png_write_info(w.png, w.info);
  png_write_image(w.png, rows.data());
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

Canvas::Canvas(int width, int height, Rgb background)
    : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height * 3) {
  Fill(0, 0, width, height, background);
}

void Canvas::Fill(int x, int y, int width, int height, Rgb color) {
  // Clipping to half-open ranges: x = -3 with width 10 covers columns 0 to 6. A rectangle wholly
  // outside leaves an empty range, so nothing is drawn.
  const int x0 = std::max(x, 0), x1 = std::min(x + width, width_);
  const int y0 = std::max(y, 0), y1 = std::min(y + height, height_);
  for (int row = y0; row < y1; ++row) {
    for (int col = x0; col < x1; ++col) {
      uint8_t* p = &pixels_[(static_cast<size_t>(row) * width_ + col) * 3];
      p[0] = color.r, p[1] = color.g, p[2] = color.b;
    }
  }
}

void Canvas::Text(int x, int y, std::string_view text, Rgb color, int scale) {
  // Each font pixel becomes a square: px = 3 at x = 10 and scale 2 fills columns 16 and 17. Fill
  // does the clipping.
  ForEachTextPixel(
      text, [&](int px, int py) { Fill(x + px * scale, y + py * scale, scale, scale, color); });
}

bool Canvas::WritePng(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& text) const {
  // tEXt holds Latin-1: anything beyond ASCII is shown as '?'.
  std::vector<std::string> keywords;
  // The chunks below hold bare pointers into these strings, so both vectors are complete before an
  // address is taken and outlive the write.
  std::vector<std::string> values;
  for (const auto& [keyword, value] : text) {
    keywords.push_back(keyword);
    std::string latin = value;
    std::replace_if(
        latin.begin(), latin.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; }, '?');
    values.push_back(latin);
  }
  std::vector<png_text> chunks(text.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    chunks[i].compression = PNG_TEXT_COMPRESSION_NONE;
    chunks[i].key = keywords[i].data();
    chunks[i].text = values[i].data();
    chunks[i].text_length = values[i].size();
  }
  // libpng takes row pointers to mutable bytes, which this const method cannot give from pixels_,
  // hence the copy.
  std::vector<uint8_t> pixels = pixels_;
  std::vector<png_bytep> rows(static_cast<size_t>(height_));
  for (int row = 0; row < height_; ++row)
    rows[row] = pixels.data() + static_cast<size_t>(row) * width_ * 3;

  PngWriter w;
  w.file = std::fopen(path.c_str(), "wb");
  if (w.file == nullptr) return false;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (w.png != nullptr) w.info = png_create_info_struct(w.png);
  // info also stays null when png could not be created, so one test covers both failures.
  if (w.info == nullptr || !Write(w, width_, height_, rows, chunks)) {
    errno = errno != 0 ? errno : EIO;
    return false;
  }
  // Buffered bytes may reach the disk only here or in fclose, so a full disk can first show at
  // this point.
  const bool flushed = std::fflush(w.file) == 0 && std::ferror(w.file) == 0;
  const bool closed = std::fclose(w.file) == 0;
  // fclose ends the stream even when it fails; the null keeps the destructor from closing it
  // again.
  w.file = nullptr;
  return flushed && closed;
}

}  // namespace kestro_cli
