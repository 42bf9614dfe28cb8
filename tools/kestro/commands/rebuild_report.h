// What kestro rebuild did, step by step, and its two printers. The steps fill the report as
// they are reached, so a rebuild that fails half way still prints what it changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro_cli {

struct RebuildReport {
  std::string file;  // as given
  // The files did not open as they were: the library's status, in words.
  std::optional<std::string> notOpened;

  // The partial last record saved beside the files and cut off.
  struct Partial {
    int64_t bytes = 0;
    int64_t afterRecord = 0;
    std::string savedTo;
  };
  std::optional<Partial> partial;

  // The headers and empty indexes made anew.
  bool rebuilt = false;
  int64_t records = 0;
  int recordLength = 0;
  int indexes = 0;

  // The records of the old free chain deleted again.
  struct FreeRecords {
    bool reached = false;
    bool none = false;      // the old header had no free records
    bool restored = false;  // deleted again; otherwise they came back as live records
    int64_t count = 0;
    int64_t oldHeaderCount = 0;
    std::vector<std::string> problems;  // why the old chain was not followed
  };
  FreeRecords freeRecords;

  // Records that hold what no written record holds, saved beside the files.
  struct Suspects {
    int64_t deleted = 0;  // all zeros or a free-chain link: deleted again
    int64_t zeros = 0;    // of those deleted, the ones of all zeros
    int64_t keptLive = 0;
    std::string savedTo;
  };
  std::optional<Suspects> suspects;

  // The keys of the live records added again.
  enum class Keys { NotReached, NoKeys, NoSchema, Added };
  Keys keys = Keys::NotReached;
  struct Refused {
    int32_t record = 0;
    std::string key;    // its name in the schema
    std::string value;  // as people read it
    std::string error;  // the library's words for the refusal
  };
  std::vector<Refused> refused;  // the first ones, in record order
  int64_t keysAdded = 0;         // records whose keys are all in the indexes
  int64_t notIndexed = 0;        // records a unique index refused
  double seconds = 0;

  // A signal stopped the adding of keys.
  struct Stop {
    std::string signal;
    int64_t afterRecord = 0;
    int64_t lastRecord = 0;
  };
  std::optional<Stop> stopped;
};

void PrintRebuildText(const RebuildReport& r);
void PrintRebuildJson(const RebuildReport& r);

}  // namespace kestro_cli
