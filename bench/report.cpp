// Formatting of the results: the markdown tables printed after a run and the scaling data.
#include "report.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "workload.h"

namespace bench {
namespace {

// Turns a list of Results into text. PrintTables writes one heading and then two markdown tables,
// times and ratios, both built as rows of ready-made strings that Header and Row put between bars.
// WriteScaleData works apart from them: it groups the successful runs by backend and writes raw
// figures for plotting. The labels below are indexed by phase number, the same index as
// Result::phases, so their order must follow that of Phase.
const char* const kPhaseLabels[kPhaseCount] = {"load (add record + key)",
                                               "lookup (find + read record)",
                                               "ordered scan, per entry",
                                               "key → rank",
                                               "rank → key",
                                               "delete (key + record)"};

// 1234567 as "1 234 567".
std::string Grouped(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A space goes in wherever a multiple of three digits is left: in 1234567 before index 1 (6
    // left) and index 4 (3 left). The test on i keeps 123456 from starting with a space.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

std::string Cell(const Result& r, int p) {
  const PhaseResult& phase = r.phases[p];
  if (!r.ok) return "failed";
  if (!phase.ran) return "none";
  std::string cell = Grouped(std::llround(phase.NsPerOp()));
  // A rank phase bounded by time can stop before all n entries, so the cell then shows how many
  // operations its average rests on, as in "1 235 (5 000 ops)".
  if (phase.ops < r.n) cell += " (" + Grouped(phase.ops) + " ops)";
  return cell;
}

std::string Mebibytes(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

void Row(std::FILE* out, const std::string& label, const std::vector<std::string>& cells) {
  std::fprintf(out, "| %s |", label.c_str());
  for (const std::string& cell : cells) std::fprintf(out, " %s |", cell.c_str());
  std::fprintf(out, "\n");
}

// The second line is markdown's alignment row: the label column keeps the default, the figures
// align right. Each later Row needs as many cells as there are names here.
void Header(std::FILE* out, const std::string& corner, const std::vector<std::string>& names) {
  Row(out, corner, names);
  std::fprintf(out, "|---|");
  for (size_t i = 0; i < names.size(); ++i) std::fprintf(out, "---:|");
  std::fprintf(out, "\n");
}

void PrintTimes(const std::vector<Result>& results, std::FILE* out) {
  std::vector<std::string> names;
  for (const Result& r : results) names.push_back(r.backend);
  Header(out, "ns per operation", names);
  for (int p = 0; p < kPhaseCount; ++p) {
    std::vector<std::string> cells;
    for (const Result& r : results) cells.push_back(Cell(r, p));
    Row(out, kPhaseLabels[p], cells);
  }
  std::vector<std::string> rss, files, height;
  for (const Result& r : results) {
    rss.push_back(Mebibytes(r.peakRssBytes));
    files.push_back(Mebibytes(r.fileBytes));
    // A height of -1, the default in Result, leaves the cell empty.
    height.push_back(r.treeHeight >= 0 ? std::to_string(r.treeHeight) : "");
  }
  Row(out, "peak memory beyond the harness", rss);
  Row(out, "files after the load", files);
  Row(out, "height of the tree", height);
}

// Each KESTRO line against each peer: the peer's time over KESTRO's, so above 1 KESTRO is faster.
void PrintRatios(const std::vector<Result>& results, std::FILE* out) {
  std::vector<const Result*> kestro, peers;
  for (const Result& r : results) {
    // A backend name that FindBackend doesn't know counts as a peer. The pointers refer to
    // elements of results, which outlives both lists.
    const BackendLine* line = FindBackend(r.backend);
    (line != nullptr && line->isKestro ? kestro : peers).push_back(&r);
  }
  if (kestro.empty() || peers.empty()) return;
  std::vector<std::string> names;
  for (const Result* peer : peers) names.push_back(peer->backend);
  std::fprintf(out, "\n");
  Header(out, "peer time / KESTRO time", names);
  for (const Result* k : kestro) {
    for (int p = 0; p < kPhaseCount; ++p) {
      std::vector<std::string> cells;
      for (const Result* peer : peers) {
        // NsPerOp gives 0 for a phase without operations, so the test for mine > 0 below also
        // prevents a division by zero. With 200 ns for KESTRO and 300 ns for the peer the cell
        // reads 1.50.
        const double mine = k->phases[p].NsPerOp(), theirs = peer->phases[p].NsPerOp();
        char text[32] = "none";
        if (k->ok && peer->ok && k->phases[p].ran && peer->phases[p].ran && mine > 0)
          std::snprintf(text, sizeof text, "%.2f", theirs / mine);
        cells.push_back(text);
      }
      Row(out, k->backend + ": " + PhaseName(Phase(p)), cells);
    }
  }
}

}  // namespace

void PrintTables(const std::vector<Result>& results, std::FILE* out) {
  // The heading takes N from the first result, so there must be one.
  if (results.empty()) return;
  std::fprintf(out, "\nN = %s entries: %d-byte keys, %d-byte records\n\n",
               Grouped(results.front().n).c_str(), kKeyLength, kRecordLength);
  PrintTimes(results, out);
  PrintRatios(results, out);
  std::fflush(out);
}

void WriteScaleData(const std::vector<Result>& results, const std::string& dir) {
  std::filesystem::create_directories(dir);
  // Within a backend the rows keep the order of results; the map only sorts the backends by name.
  std::map<std::string, std::vector<const Result*>> byBackend;
  for (const Result& r : results)
    if (r.ok) byBackend[r.backend].push_back(&r);
  for (const auto& [name, rows] : byBackend) {
    // Opening the stream empties a file left by an earlier run.
    std::ofstream file(dir + "/" + name + ".tsv");
    file << "# N";
    for (int p = 0; p < kPhaseCount; ++p) file << '\t' << PhaseName(Phase(p));
    file << '\n';
    for (const Result* r : rows) {
      file << r->n;
      for (int p = 0; p < kPhaseCount; ++p) {
        file << '\t';
        if (r->phases[p].ran)
          file << r->phases[p].NsPerOp();
        else
          file << '-';
      }
      file << '\n';
    }
  }
}

}  // namespace bench
