// Laying out the histogram picture: the plot's frame, the scale of counts, the edge labels that
// fit side by side, the bars, the quartile marks and the legend.
#include "base/histogram_picture.h"

#include <algorithm>
#include <string_view>

#include "base/bitmap_font.h"
#include "base/figures.h"
#include "base/png_image.h"

namespace kestro_cli {

namespace {

constexpr int kWidth = 720, kHeight = 420;
constexpr int kLeft = 80, kRight = 30, kTop = 56, kBottom = 64;  // room for labels
constexpr int kPlotWidth = kWidth - kLeft - kRight, kPlotHeight = kHeight - kTop - kBottom;
constexpr int kTickLength = 5;
constexpr size_t kLongestEdge = 16;  // characters of an edge label

constexpr Rgb kWhite{255, 255, 255}, kBlack{0, 0, 0}, kGrid{225, 225, 225};
constexpr Rgb kBar{70, 110, 180}, kMedian{200, 40, 40}, kQuartile{230, 140, 40};

// Text cut to `chars` glyphs, its end shown as "..".
std::string Fitted(const std::string& text, size_t chars) {
  if (GlyphCount(text) <= chars) return text;
  const size_t keep = chars > 2 ? chars - 2 : 0;
  size_t end = 0;
  while (end < text.size() && GlyphCount(std::string_view(text).substr(0, end + 1)) <= keep) ++end;
  return text.substr(0, end) + "..";
}

// The text's longest start that fits `width` pixels at `scale`.
std::string FittedTo(const std::string& text, int width, int scale) {
  const int cells = std::max(width / (kCellWidth * scale), 0);
  return Fitted(text, static_cast<size_t>(cells));
}

int PlotBottom() { return kTop + kPlotHeight; }
int XOfPosition(double position, size_t buckets) {
  return kLeft + static_cast<int>(kPlotWidth * position / static_cast<double>(buckets));
}

// The counts up the left side: a light line across the plot and a label at every step.
int64_t DrawCountScale(Canvas& canvas, int64_t most) {
  const int64_t step = AxisStep(most, 5);
  const int64_t top = std::max<int64_t>((most + step - 1) / step * step, step);
  for (int64_t value = 0; value <= top; value += step) {
    const int y = PlotBottom() - static_cast<int>(kPlotHeight * value / top);
    if (value > 0) canvas.Fill(kLeft, y, kPlotWidth, 1, kGrid);
    canvas.Fill(kLeft - kTickLength, y, kTickLength, 1, kBlack);
    const std::string label = Grouped(value);
    canvas.Text(kLeft - kTickLength - 4 - TextWidth(label), y - kGlyphHeight / 2, label, kBlack);
  }
  canvas.Text(8, kTop - 18, "entries", kBlack);
  return top;
}

void DrawBars(Canvas& canvas, const std::vector<int64_t>& counts, int64_t top) {
  const size_t n = counts.size();
  for (size_t i = 0; i < n; ++i) {
    const int x0 = XOfPosition(static_cast<double>(i), n);
    const int x1 = XOfPosition(static_cast<double>(i + 1), n);
    const int h = static_cast<int>(kPlotHeight * counts[i] / top);
    canvas.Fill(x0 + 1, PlotBottom() - h, std::max(x1 - x0 - 2, 1), h, kBar);
  }
}

// Where a label centred at x starts, kept inside the picture.
int LabelLeft(int x, const std::string& label) {
  return std::clamp(x - TextWidth(label) / 2, 0, kWidth - TextWidth(label));
}

// Edge labels centred under their ticks, as many as fit without touching: every k-th edge and
// the last one, which wins over the one before it when the two would touch. Only labelled edges
// get a tick, so that a thousand buckets do not make the axis a black band.
void DrawEdgeLabels(Canvas& canvas, const std::vector<std::string>& edges) {
  if (edges.size() < 2) return;
  const size_t n = edges.size() - 1;
  int widest = 0;
  std::vector<std::string> labels;
  for (const std::string& edge : edges) {
    labels.push_back(Fitted(edge, kLongestEdge));
    widest = std::max(widest, TextWidth(labels.back()));
  }
  const double spacing = static_cast<double>(kPlotWidth) / static_cast<double>(n);
  const size_t every = std::max<size_t>(1, static_cast<size_t>((widest + 8) / spacing) + 1);
  std::vector<size_t> shown;
  for (size_t i = 0; i < n; i += every) shown.push_back(i);
  const int lastLeft = LabelLeft(XOfPosition(static_cast<double>(n), n), labels[n]);
  while (!shown.empty()) {
    const size_t i = shown.back();
    if (LabelLeft(XOfPosition(static_cast<double>(i), n), labels[i]) + TextWidth(labels[i]) + 8 <=
        lastLeft)
      break;
    shown.pop_back();
  }
  shown.push_back(n);
  const int y = PlotBottom() + kTickLength + 4;
  for (const size_t i : shown) {
    const int x = XOfPosition(static_cast<double>(i), n);
    canvas.Fill(x, PlotBottom(), 1, kTickLength, kBlack);
    canvas.Text(LabelLeft(x, labels[i]), y, labels[i], kBlack);
  }
}

void DrawQuartiles(Canvas& canvas, const std::vector<double>& quartiles, size_t buckets) {
  for (size_t q = 0; q < quartiles.size(); ++q) {
    const int x = XOfPosition(quartiles[q], buckets);
    canvas.Fill(x - 1, kTop, 2, kPlotHeight + kTickLength, q == 1 ? kMedian : kQuartile);
  }
}

void DrawLegend(Canvas& canvas) {
  int x = kWidth - kRight - TextWidth("median") - TextWidth("quartiles") - 40;
  const int y = 16;
  for (const auto& [name, color] :
       {std::pair{"median", kMedian}, std::pair{"quartiles", kQuartile}}) {
    canvas.Fill(x, y, 8, 8, color);
    canvas.Text(x + 12, y, name, kBlack);
    x += 12 + TextWidth(name) + 16;
  }
}

}  // namespace

int64_t AxisStep(int64_t most, int ticks) {
  int64_t step = 1;
  for (;;) {
    for (const int64_t factor : {1, 2, 5}) {
      if (most <= step * factor * ticks) return step * factor;
    }
    step *= 10;
  }
}

bool WriteHistogramPng(const HistogramPicture& p, const std::string& file) {
  Canvas canvas(kWidth, kHeight, kWhite);
  canvas.Text(kLeft, 12, FittedTo(p.title, kPlotWidth - 180, 2), kBlack, 2);
  DrawLegend(canvas);
  int64_t most = 1;
  for (const int64_t count : p.counts) most = std::max(most, count);
  const int64_t top = DrawCountScale(canvas, most);
  DrawBars(canvas, p.counts, top);
  if (!p.counts.empty()) DrawQuartiles(canvas, p.quartiles, p.counts.size());
  canvas.Fill(kLeft, PlotBottom(), kPlotWidth, 1, kBlack);  // the axes over the bars' feet
  canvas.Fill(kLeft - 1, kTop, 1, kPlotHeight + 1, kBlack);
  DrawEdgeLabels(canvas, p.edges);
  const std::string axis = FittedTo(p.axis, kPlotWidth, 1);
  canvas.Text(kLeft + (kPlotWidth - TextWidth(axis)) / 2, kHeight - 18, axis, kBlack);
  return canvas.WritePng(file, {{"Title", p.chunkTitle}, {"Description", p.description}});
}

}  // namespace kestro_cli
