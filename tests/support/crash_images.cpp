// The crash recorder and the images it builds under the four models.
#include "support/crash_images.h"

#include <unistd.h>

#include <algorithm>
#include <random>

#include "support/kestro_test.h"

namespace kestro_test {
namespace {

constexpr int64_t kSector = 512;

void ApplyWrite(std::vector<uint8_t>& file, int64_t position, const uint8_t* bytes,
                int64_t length) {
  // Returning before the resize matters: a torn write of which nothing is kept must not lengthen
  // the file. Otherwise a gap is filled with zeros, so 3 bytes at position 10 of a 4-byte file
  // give 13 bytes, with 4 to 9 zero.
  if (length <= 0) return;
  const auto end = static_cast<size_t>(position + length);
  if (file.size() < end) file.resize(end, 0);
  std::copy(bytes, bytes + length, file.begin() + position);
}

// A draw that depends only on the seed and the event, so that an image is the same however
// often it is built.
uint32_t Draw(uint32_t seed, size_t event) {
  // The seed is multiplied before the event is added; with a plain sum, seed 1 at event 2 and seed
  // 2 at event 1 would draw the same number.
  std::mt19937 rng(seed * 2654435761u + static_cast<uint32_t>(event));
  return rng();
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const char* ModelName(CrashModel model) {
  switch (model) {
    case CrashModel::AllWrites:
      return "all writes";
    case CrashModel::SyncedOnly:
      return "synced only";
    case CrashModel::RandomSubset:
      return "random subset";
    case CrashModel::TornLast:
      return "torn last";
  }
  return "?";
}

CrashRecorder::CrashRecorder(std::vector<std::string> paths) : paths_(std::move(paths)) {
  // Runs before the observer is set, so the base holds no recorded event. base_ runs parallel to
  // paths_, and nullopt marks an absent file as distinct from an empty one.
  for (const std::string& path : paths_) {
    if (FileExists(path)) {
      base_.emplace_back(ReadFileBytes(path));
    } else {
      base_.emplace_back(std::nullopt);
    }
  }
  KestroObserveDos(&CrashRecorder::OnEvent, this);
  recording_ = true;
}

CrashRecorder::~CrashRecorder() { Stop(); }

void CrashRecorder::Stop() {
  // Clears the observer only once, so the destructor after an explicit Stop does not remove one
  // that was set in between. The recorded events remain usable.
  if (recording_) KestroObserveDos(nullptr, nullptr);
  recording_ = false;
}

void CrashRecorder::OnEvent(const KestroDosEvent* event, void* context) {
  auto* self = static_cast<CrashRecorder*>(context);
  // Paths are compared as exact strings. Events of other files are dropped and do not count in
  // Events().
  const auto found = std::find(self->paths_.begin(), self->paths_.end(), event->path);
  if (found == self->paths_.end()) return;
  Event e{event->kind, static_cast<int>(found - self->paths_.begin()), event->position, {}};
  if (event->kind == KestroEventWrite) {
    const auto* bytes = static_cast<const uint8_t*>(event->bytes);
    e.bytes.assign(bytes, bytes + event->length);
  }
  self->events_.push_back(std::move(e));
}

std::vector<size_t> CrashRecorder::SyncPoints() const {
  std::vector<size_t> points;
  for (size_t i = 0; i < events_.size(); ++i)
    if (events_[i].kind == KestroEventSync) points.push_back(i + 1);
  return points;
}

std::optional<std::vector<uint8_t>> CrashRecorder::ImageOf(int file, size_t events,
                                                           CrashModel model, uint32_t seed) const {
  // The index of the file's last sync within the first `events` events. For write, sync, write it
  // is 1, so event 0 is durable and event 2 is left to the model. Without a sync it stays 0 and
  // nothing is durable.
  size_t durableBefore = 0;  // the file's events before its last sync are on the device
  for (size_t i = 0; i < events; ++i)
    if (events_[i].file == file && events_[i].kind == KestroEventSync) durableBefore = i;
  std::optional<std::vector<uint8_t>> image = base_[file];
  for (size_t i = 0; i < events; ++i) {
    const Event& e = events_[i];
    if (e.file != file) continue;
    if (e.kind == KestroEventCreate) {
      image.emplace();
      continue;
    }
    if (e.kind == KestroEventDelete) {
      image.reset();
      continue;
    }
    if (e.kind == KestroEventSync || !image) continue;
    const bool durable = i < durableBefore;
    int64_t length = static_cast<int64_t>(e.bytes.size());
    if (!durable) {
      // Last among the events of all files, so at most one file has a torn write.
      const bool last = i + 1 == events;
      bool kept = true;
      switch (model) {
        case CrashModel::AllWrites:
          break;
        case CrashModel::SyncedOnly:
          kept = false;
          break;
        case CrashModel::RandomSubset:
          kept = Draw(seed, i) % 2 == 0;
          break;
        case CrashModel::TornLast:
          if (last && e.kind == KestroEventWrite && length > 0) {
            // Sectors are counted by file position. A write of 1000 bytes at 300 touches sectors 0
            // to 2, so keep is 0, 1 or 2 and leaves 0, 212 or 724 bytes. The max covers keep 0,
            // where the difference would be negative.
            const int64_t first = e.position / kSector;
            const int64_t sectors = (e.position + length - 1) / kSector - first + 1;
            const int64_t keep = Draw(seed, i) % sectors;  // never the whole write
            length = std::max<int64_t>(0, (first + keep) * kSector - e.position);
          }
          break;
      }
      if (!kept) continue;
    }
    if (e.kind == KestroEventTruncate) {
      // For a truncation, position is the new file size; a larger size extends the file with
      // zeros.
      image->resize(static_cast<size_t>(e.position), 0);
    } else {
      ApplyWrite(*image, e.position, e.bytes.data(), length);
    }
  }
  return image;
}

void CrashRecorder::WriteImages(size_t events, CrashModel model, uint32_t seed,
                                const std::string& dir) const {
  for (int f = 0; f < static_cast<int>(paths_.size()); ++f) {
    const std::string target = dir + "/" + BaseName(paths_[f]);
    const std::optional<std::vector<uint8_t>> image = ImageOf(f, events, model, seed);
    if (image) {
      WriteFileBytes(target, *image);
    } else {
      // Removes what an earlier image may have left in the same directory.
      unlink(target.c_str());
    }
  }
}

}  // namespace kestro_test
