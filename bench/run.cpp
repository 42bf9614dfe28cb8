// The phases of the workload and the checks of their answers. Each phase runs its operations in
// the order of its own seeded permutation, between BeginPhase and EndPhase, under one clock.
#include "run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "workload.h"

namespace bench {

void Permutation(int64_t n, uint64_t seed, std::vector<int32_t>& order) {
  order.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i);
  std::mt19937_64 random(seed);
  for (int64_t i = n - 1; i > 0; --i) {
    const int64_t k = static_cast<int64_t>(random() % static_cast<uint64_t>(i + 1));
    std::swap(order[i], order[k]);
  }
}

namespace {

// A store that counts instead of descending gets this long per rank phase.
constexpr double kLinearRankSeconds = 3.0;

// Seconds on the chosen clock: the process's CPU time (user and system, every thread), which other
// work on a shared machine leaves alone, or the wall clock.
double Now(bool wall) {
  timespec t;
  clock_gettime(wall ? CLOCK_MONOTONIC : CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM"), or -1.
int64_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0 && line[length] == ':')
      return std::stoll(line.substr(length + 1)) * 1024;
  return -1;
}

// Starts the peak of resident memory afresh from the current resident size (Linux 4.0 and
// later); returns that size.
int64_t ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusBytes("VmRSS");
}

// The scratch directory of this process, removed at exit too when a failure ends the run early.
std::string scratchDir;

void RemoveScratch() {
  if (!scratchDir.empty()) std::filesystem::remove_all(scratchDir);
  scratchDir.clear();
}

int64_t DirectoryBytes(const std::string& dir) {
  int64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) bytes += static_cast<int64_t>(entry.file_size());
  return bytes;
}

class Harness {
 public:
  Harness(const BackendLine& line, int64_t n, bool wallClock)
      : line_(line), n_(n), wall_(wallClock), store_(line.make()) {}

  Result Run(const std::string& baseDir) {
    Permutation(n_, 1, order_);  // the harness's own memory, before the baseline
    const int64_t baseline = ResetPeakRss();
    std::string dir = baseDir + "/kestro-bench-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) Fail(line_.name, "cannot make a directory in " + baseDir);
    scratchDir = dir;
    std::atexit(RemoveScratch);

    result_.backend = line_.name;
    result_.n = n_;
    store_->Create(dir);
    Load();
    ExpectCount(n_, "after the load");
    Lookup();
    Scan();
    if (store_->HasRanks()) {
      KeyToRank();
      RankToKey();
    }
    store_->Checkpoint();
    result_.fileBytes = DirectoryBytes(dir);
    result_.treeHeight = store_->TreeHeight();
    Delete();
    ExpectCount(0, "after the delete");
    store_->Close();
    result_.peakRssBytes = StatusBytes("VmHWM") - baseline;
    RemoveScratch();
    result_.ok = true;
    return result_;
  }

 private:
  // Runs op(i) for i = 0, 1, ... inside one phase: for all n entries, or, when bounded, until the
  // time is up.
  template <typename Op>
  void Time(Phase phase, bool bounded, Op op) {
    PhaseResult& out = result_.phases[static_cast<int>(phase)];
    store_->BeginPhase(phase);
    const double start = Now(wall_);
    int64_t i = 0;
    for (; i < n_; ++i) {
      op(i);
      if (bounded && Now(wall_) - start > kLinearRankSeconds) {
        ++i;
        break;
      }
    }
    store_->EndPhase(phase);
    out.seconds = Now(wall_) - start;
    out.ops = i;
    out.ran = true;
  }

  [[noreturn]] void Wrong(Phase phase, int64_t entry, const char* what) {
    Fail(line_.name,
         std::string(PhaseName(phase)) + ", entry " + std::to_string(entry) + ": " + what);
  }

  void ExpectCount(int64_t expected, const char* when) {
    const int64_t count = store_->Count();
    if (count != expected)
      Fail(line_.name, "holds " + std::to_string(count) + " entries " + when + ", not " +
                           std::to_string(expected));
  }

  void Load() {
    Time(Phase::kLoad, false, [&](int64_t i) {
      const int32_t j = order_[i];
      MakeKey(j, key_);
      MakeRecord(j, record_);
      if (!store_->Add(key_, record_)) Wrong(Phase::kLoad, j, "add failed");
    });
  }

  void Lookup() {
    Permutation(n_, 2, order_);
    Time(Phase::kLookup, false, [&](int64_t i) {
      const int32_t j = order_[i];
      MakeKey(j, key_);
      if (!store_->Lookup(key_, record_)) Wrong(Phase::kLookup, j, "not found");
      MakeRecord(j, expected_);
      if (std::memcmp(record_, expected_, kRecordLength) != 0)
        Wrong(Phase::kLookup, j, "wrong record");
    });
  }

  void Scan() {
    int64_t seen = 0;
    PhaseResult& out = result_.phases[static_cast<int>(Phase::kScan)];
    store_->BeginPhase(Phase::kScan);
    const double start = Now(wall_);
    MakeKey(0, expected_);
    for (const uint8_t* key = store_->ScanFirst(); key != nullptr; key = store_->ScanNext()) {
      if (seen == n_ || std::memcmp(key, expected_, kKeyLength) != 0)
        Wrong(Phase::kScan, seen, "out of order");
      NextKey(expected_);
      ++seen;
    }
    store_->EndPhase(Phase::kScan);
    out.seconds = Now(wall_) - start;
    out.ops = seen;
    out.ran = true;
    if (seen != n_) Wrong(Phase::kScan, seen, "the scan ended early");
  }

  void KeyToRank() {
    Permutation(n_, 3, order_);
    Time(Phase::kKeyToRank, store_->RanksAreLinear(), [&](int64_t i) {
      const int32_t j = order_[i];
      MakeKey(j, key_);
      int64_t rank = 0;
      if (!store_->KeyToRank(key_, &rank)) Wrong(Phase::kKeyToRank, j, "failed");
      if (rank != j + 1) Wrong(Phase::kKeyToRank, j, "wrong rank");
    });
  }

  void RankToKey() {
    Permutation(n_, 4, order_);
    Time(Phase::kRankToKey, store_->RanksAreLinear(), [&](int64_t i) {
      const int32_t j = order_[i];
      if (!store_->RankToKey(j + 1, key_)) Wrong(Phase::kRankToKey, j, "failed");
      MakeKey(j, expected_);
      if (std::memcmp(key_, expected_, kKeyLength) != 0) Wrong(Phase::kRankToKey, j, "wrong key");
    });
  }

  void Delete() {
    Permutation(n_, 5, order_);
    Time(Phase::kDelete, false, [&](int64_t i) {
      const int32_t j = order_[i];
      MakeKey(j, key_);
      if (!store_->Remove(key_)) Wrong(Phase::kDelete, j, "delete failed");
    });
  }

  const BackendLine& line_;
  int64_t n_;
  bool wall_;
  std::unique_ptr<Backend> store_;
  std::vector<int32_t> order_;
  Result result_;
  uint8_t key_[kKeyLength];
  uint8_t record_[kRecordLength];
  uint8_t expected_[kRecordLength];
};

}  // namespace

Result RunBackend(const BackendLine& line, int64_t n, const std::string& baseDir, bool wallClock) {
  return Harness(line, n, wallClock).Run(baseDir);
}

}  // namespace bench
