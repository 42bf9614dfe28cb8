// kestro stats: a key's distribution from its ranks: count, minimum, quartiles, maximum and a
// histogram, each figure one rank query (buckets x height page reads, never a scan), drawn in
// the terminal and, with --png, as a picture.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "access/schema_files.h"
#include "base/errors.h"
#include "base/format_options.h"
#include "base/histogram_picture.h"
#include "base/progress.h"
#include "base/utf8_text.h"
#include "commands/commands.h"
#include "examine/key_lookup.h"
#include "examine/ranks.h"

namespace kestro_cli {

namespace {

// The option parser writes straight into these fields, so the initial values are the defaults. The
// range of `buckets` is checked in RunStats, not while parsing.
struct StatsOptions {
  std::string file;
  std::string key;
  std::string schema;
  std::string png;
  int buckets = 10;
  bool json = false;
};

struct Figure {
  const char* name;
  double percent;
};
// The order is relied on: DrawPng takes entries 1 to 3 as the quartiles, and KeyStats::figures is
// matched to this table by index. A new figure belongs after "p75", or the loop in DrawPng must
// change with it.
constexpr Figure kFigures[] = {{"min", 0},  {"p25", 25}, {"median", 50}, {"p75", 75},
                               {"p90", 90}, {"p99", 99}, {"max", 100}};

// The first part of the key is text (or there is no schema to say otherwise).
bool TextKey(const KeyLookup& l) {
  if (!l.schema) return true;
  // Keys are numbered from 1 and the schema's list starts at 0, hence the minus one. Only the
  // first part decides, even for a key of several parts.
  const KeyDef& def = l.schema->keys[l.key - 1];
  const FieldType type = l.schema->fields[def.parts[0]].type;
  return type == FieldType::Text || type == FieldType::Bytes;
}

// Where the entry at `rank` falls along the buckets: its bucket's index plus its share of the
// entries of that bucket before it.
double PositionOfRank(const std::vector<Bucket>& buckets, int64_t rank) {
  // With bucket counts 4 and 6, rank 7 passes the first bucket (before = 4) and lies 3 of 6 into
  // the second, which gives 1.5. Rank 4 stays in the first bucket, because the loop compares with
  // "less than", and gives 1.0, its right edge. Empty buckets are passed over, and a rank beyond
  // the last entry gives the number of buckets.
  const size_t n = buckets.size();
  int64_t before = 0;
  size_t bucket = 0;
  while (bucket < n && before + buckets[bucket].count < rank) before += buckets[bucket++].count;
  const double inside =
      bucket < n && buckets[bucket].count > 0
          ? static_cast<double>(rank - before) / static_cast<double>(buckets[bucket].count)
          : 0;
  return static_cast<double>(bucket) + inside;
}

// `figureRanks` must be in the order of kFigures. The labels under the picture use the lookup's
// display form, while the description spells out both edges and the count of every bucket.
void DrawPng(const std::string& file, const KeyLookup& l, const std::vector<Bucket>& buckets,
             const std::vector<int64_t>& figureRanks, const std::string& key,
             const std::string& command) {
  HistogramPicture picture;
  picture.title =
      "key " + key + ": " + Grouped(l.Entries()) + (l.Entries() == 1 ? " entry" : " entries");
  picture.axis = "key " + key + " (each bucket from its edge to the next)";
  for (const Bucket& b : buckets) {
    picture.edges.push_back(l.Shown(b.from));
    picture.counts.push_back(b.count);
    picture.description += KeyText(l.schema, l.key, b.from) + " .. " +
                           KeyText(l.schema, l.key, b.to) + ": " + std::to_string(b.count) + "\n";
  }
  // Each bucket gave its left edge; the last right edge is added here, so 10 buckets have 11
  // edges.
  if (!buckets.empty()) picture.edges.push_back(l.Shown(buckets.back().to));
  if (l.Entries() > 0) {
    // Indexes 1, 2 and 3 of kFigures are p25, median and p75. An empty key has no ranks to place,
    // so it gets no marks.
    for (size_t f = 1; f <= 3; ++f)
      picture.quartiles.push_back(PositionOfRank(buckets, figureRanks[f]));
  }
  picture.chunkTitle = command;
  if (!WriteHistogramPng(picture, file))
    Fail(kExitUsage, file + ": cannot write the picture: " + std::strerror(errno));
}

// What stats finds: the count, the entries at the figures' ranks and the histogram.
struct KeyStats {
  int64_t total = 0;
  std::vector<RankedEntry> figures;  // one per kFigures, when the key has entries
  std::vector<Bucket> buckets;
};

// Both printers and the picture work from this one result, so they cannot disagree on a figure.
KeyStats MeasureKey(const KeyLookup& l, int buckets) {
  KeyStats s;
  s.total = l.Entries();
  for (const Figure& f : kFigures) {
    const int64_t rank = PercentileRank(f.percent, s.total);
    // A key without entries has no rank to look up. An empty entry is stored all the same, so that
    // figures[f] goes with kFigures[f] for the printers.
    s.figures.push_back(rank > 0 ? EntryAtRank(l, rank) : RankedEntry{});
  }
  s.buckets = KeyHistogram(l, buckets, TextKey(l));
  return s;
}

void PrintStatsJson(const StatsOptions& o, const KeyLookup& l, const KeyStats& s) {
  nlohmann::ordered_json doc = {{"file", o.file}, {"key", o.key}, {"count", s.total}};
  for (size_t f = 0; f < std::size(kFigures); ++f) {
    // A figure without an entry is left out of the document, not written as null.
    if (s.figures[f].rank > 0) doc[kFigures[f].name] = KeyJson(l.schema, l.key, s.figures[f].key);
  }
  doc["histogram"] = nlohmann::ordered_json::array();
  for (const Bucket& b : s.buckets) {
    doc["histogram"].push_back({{"from", KeyJson(l.schema, l.key, b.from)},
                                {"to", KeyJson(l.schema, l.key, b.to)},
                                {"count", b.count}});
  }
  std::cout << JsonText(doc, 2) << '\n';
}

// A label cut to `width` characters, never inside one, and padded with spaces to them.
std::string LabelCell(const std::string& label, size_t width) {
  // The cut is made where a new character starts, since a UTF-8 character may take several bytes.
  // With width 3, "abcd" stops at the "d" and gives "abc", while "é" is two bytes but one
  // character and gets two spaces.
  std::string cell;
  size_t characters = 0;
  for (const char byte : label) {
    if (!ContinuesCharacter(byte) && characters++ == width) break;
    cell += byte;
  }
  // After a cut `characters` is width + 1, because the test that breaks the loop also counts.
  // Without the min the unsigned subtraction would wrap round to a huge padding.
  cell.append(width - std::min(characters, width), ' ');
  return cell;
}

void PrintStatsText(const StatsOptions& o, const KeyLookup& l, const KeyStats& s) {
  std::cout << "key " << o.key << ": " << Grouped(s.total) << " entries\n";
  // Returning here keeps the code below from showing the placeholder entries of an empty key.
  if (s.total == 0) return;
  for (size_t f = 0; f < std::size(kFigures); ++f) {
    char label[16];
    std::snprintf(label, sizeof label, "%-7s", kFigures[f].name);
    std::cout << "  " << label << " rank " << Grouped(s.figures[f].rank) << "  "
              << l.Shown(s.figures[f].key) << '\n';
  }
  // Starts at 1 and not 0 because the bar lengths are divided by it.
  int64_t most = 1;
  size_t labelWidth = 0;
  std::vector<std::string> labels;
  for (const Bucket& b : s.buckets) {
    most = std::max(most, b.count);
    labels.push_back(l.Shown(b.from));
    labelWidth = std::max(labelWidth, CharacterCount(labels.back()));
  }
  // Long keys would push the bars off the terminal, so labels stop at 24 characters; when all are
  // shorter, the column shrinks to the longest one.
  labelWidth = std::min<size_t>(labelWidth, 24);
  std::cout << "histogram (" << s.buckets.size()
            << " buckets of equal width from the minimum to the "
            << "maximum; each bucket from its label to the next):\n";
  for (size_t i = 0; i < s.buckets.size(); ++i) {
    const std::string label = LabelCell(labels[i], labelWidth);
    // The fullest bucket gets 40 blocks and the others their share, rounded down: when the most is
    // 200, a count of 25 draws 5 blocks and a count of 3 draws none. The product is computed in 64
    // bits and narrowed only after the division.
    const int bar = static_cast<int>(40 * s.buckets[i].count / most);
    std::string drawn;
    for (int k = 0; k < bar; ++k) drawn += "█";
    // A bucket with few entries would look empty after the rounding, so it gets a thin mark
    // instead.
    if (bar == 0 && s.buckets[i].count > 0) drawn = "▏";
    char count[32];
    std::snprintf(count, sizeof count, "%10s", Grouped(s.buckets[i].count).c_str());
    std::cout << "  " << label << " " << count << " " << drawn << '\n';
  }
  if (!o.png.empty()) std::cout << "picture written to " << o.png << '\n';
}

int RunStats(const StatsOptions& o) {
  if (o.buckets < 1 || o.buckets > 1000) UsageError("--buckets lies in 1..1000");
  KeyLookup l(o.file, o.schema, o.key, "text");
  const KeyStats stats = MeasureKey(l, o.buckets);
  // The picture is drawn before anything is printed, as the text output ends by saying that it was
  // written.
  if (!o.png.empty()) {
    std::vector<int64_t> figureRanks;
    for (const RankedEntry& f : stats.figures) figureRanks.push_back(f.rank);
    DrawPng(o.png, l, stats.buckets, figureRanks, o.key,
            "kestro stats " + o.file + " --key " + o.key);
  }
  if (o.json) {
    PrintStatsJson(o, l, stats);
  } else {
    PrintStatsText(o, l, stats);
  }
  // An empty key is reported through the exit code in both output forms, after the normal output.
  return stats.total > 0 ? kExitOk : kExitProblems;
}

}  // namespace

void AddStatsCommand(CLI::App& app, Command& run) {
  // The options are shared because they must outlive this function: the parser fills them later,
  // and the callback and the stored job each keep a copy of the pointer.
  auto o = std::make_shared<StatsOptions>();
  CLI::App* sub = app.add_subcommand(
      "stats", "Show a key's distribution: count, minimum, quartiles, maximum and a histogram");
  sub->add_option("FILE", o->file, "The file block: DIR/NAME")->required();
  sub->add_option("--key", o->key, "The key: its number or its name in the schema")->required();
  sub->add_option("--buckets", o->buckets, "Buckets of the histogram, 1..1000 (default 10)");
  sub->add_option("--png", o->png, "Also draw the histogram as a PNG picture into this file");
  AddJsonOutput(sub, o->json);
  sub->add_option("--schema", o->schema, "Schema to decode the keys (default: NAME.json)");
  sub->footer(
      "Every figure comes from the index's counts: a percentile is one rank-to-key step, a\n"
      "bucket one key-to-rank step, so the work grows with the buckets and the tree's height,\n"
      "not with the entries. Buckets divide the range from the minimum to the maximum evenly,\n"
      "measured on the first 8 bytes of a key (integers of a schema exactly). In the picture\n"
      "the red mark is the median, the orange ones the quartiles. Exit 1 for an empty key.");
  // Parsing only stores the job in `run`; the work is done by whoever calls it afterwards. `run`
  // is captured by reference, so the caller's object must still exist when the arguments are
  // parsed.
  sub->callback([o, &run] { run = [o] { return RunStats(*o); }; });
}

}  // namespace kestro_cli
