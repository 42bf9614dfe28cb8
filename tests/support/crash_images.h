// The crash recorder: it taps the DOS layer (KestroObserveDos), keeps every write, sync, create,
// truncation and deletion of the files it watches, and builds the files a crash after any number
// of those events leaves, under four models of what reaches the device:
//   AllWrites     a killed process: every write the kernel took is kept;
//   SyncedOnly    power lost: of each file only what a sync of it made durable;
//   RandomSubset  power lost with reordered writes: what was synced, and a random part of the rest;
//   TornLast      power lost during the last write: everything before it, and a random run of its
//                 first 512-byte sectors (a sector is written whole or not at all).
// A create or a deletion counts as durable at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestro_testing.h"

namespace kestro_test {

enum class CrashModel { AllWrites, SyncedOnly, RandomSubset, TornLast };
const char* ModelName(CrashModel model);
constexpr CrashModel kCrashModels[] = {CrashModel::AllWrites, CrashModel::SyncedOnly,
                                       CrashModel::RandomSubset, CrashModel::TornLast};

class CrashRecorder {
 public:
  // Takes the files (host paths) as they are now as the starting point and starts recording.
  explicit CrashRecorder(std::vector<std::string> paths);
  ~CrashRecorder();
  CrashRecorder(const CrashRecorder&) = delete;
  CrashRecorder& operator=(const CrashRecorder&) = delete;

  void Stop();
  size_t Events() const { return events_.size(); }
  // The events so far that are syncs, as event counts: a crash right after one of them.
  std::vector<size_t> SyncPoints() const;

  // Writes the files a crash after the first `events` events leaves under the model into dir,
  // each under its own base name; a file that does not exist then is not written (and removed
  // from dir if it is there). The random models draw from seed.
  void WriteImages(size_t events, CrashModel model, uint32_t seed, const std::string& dir) const;

 private:
  struct Event {
    KestroDosEventKind kind;
    int file;
    int64_t position;
    std::vector<uint8_t> bytes;
  };
  static void OnEvent(const KestroDosEvent* event, void* context);
  std::optional<std::vector<uint8_t>> ImageOf(int file, size_t events, CrashModel model,
                                              uint32_t seed) const;

  std::vector<std::string> paths_;
  std::vector<std::optional<std::vector<uint8_t>>> base_;
  std::vector<Event> events_;
  bool recording_ = false;
};

}  // namespace kestro_test
