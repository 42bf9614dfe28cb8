// The rollback journal: the overwrites it holds, the batches it writes, the commit, and the
// rollback at open.
//
// A write below a guarded file's committed length is held in memory as a run of bytes (runs that
// overlap merge) until a spill: the bytes each held run covers are read from the file (which
// still holds them as the last commit left them) into one batch, the batch goes into the journal
// with one write and one sync, and only then are the held runs written to the file. A byte
// written again after a spill is journaled again, with what the file then holds; the rollback
// writes the entries back from the last to the first, so the image saved first, the committed
// one, wins.
#include "dosfile/journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <vector>

#include "dosfile/dos_services.h"
#include "dosfile/journal_format.h"
#include "frame/allocator.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {

namespace {

constexpr int64_t kFingerprintBytes = 4096;
constexpr uint8_t kJournalOpenMode = 0x12;  // read and write, others denied
constexpr size_t kRunOverhead = 64;         // what a held run costs beyond its bytes, roughly

using Runs = std::map<int64_t, std::vector<uint8_t>>;  // start -> the bytes held from there

struct GuardedFile {
  DosFile* File = nullptr;
  CommittedFile Identity{};
  Runs Held;
  // Ranges whose committed image the journal holds since the last commit (start -> end, apart
  // and not touching): a write inside one goes straight to the file.
  std::map<int64_t, int64_t> Journaled;
};

}  // namespace

struct JournalState {
  DosFile File;  // the journal file
  GuardedFile Guarded[kJournalFiles];
  int Files = 1;
  uint64_t Salt = 0;
  int64_t End = 0;             // where the journal's batches end; 0: not live since the last commit
  bool Created = false;        // the journal file exists (and is open)
  bool HeaderWritten = false;  // a live header may be in the file: the commit must zero it
  bool Sync = true;
  size_t HeldBytes = 0;
  CommitTag Last;  // the tag of the last commit, in every header written until the next
};

namespace {

uint64_t NewSalt() {
  static uint64_t counter = 0;
  const auto now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return (now * 0x9E3779B97F4A7C15ull) ^ (++counter << 32) ^
         static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

int64_t EndOf(const Runs::const_iterator& run) {
  return run->first + static_cast<int64_t>(run->second.size());
}

// The first held run that ends after position (the one a transfer from there meets first).
Runs::const_iterator FirstRunAfter(const Runs& runs, int64_t position) {
  auto it = runs.upper_bound(position);
  if (it != runs.begin() && EndOf(std::prev(it)) > position) --it;
  return it;
}

bool IsJournaled(const GuardedFile& guarded, int64_t start, int64_t end) {
  auto it = guarded.Journaled.upper_bound(start);
  if (it == guarded.Journaled.begin()) return false;
  --it;
  return it->second >= end;
}

void MarkJournaled(GuardedFile& guarded, int64_t start, int64_t end) {
  auto& ranges = guarded.Journaled;
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin() && std::prev(it)->second >= start) --it;
  while (it != ranges.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(start, end);
}

// Holds [position, end) with the bytes given, merging every run it overlaps.
void Hold(JournalState& journal, GuardedFile& guarded, int64_t position, int64_t end,
          const uint8_t* bytes) {
  Runs& runs = guarded.Held;
  auto first = FirstRunAfter(runs, position);
  auto last = first;
  int64_t start = position, stop = end;
  for (; last != runs.end() && last->first < end; ++last) {
    start = std::min(start, last->first);
    stop = std::max(stop, EndOf(last));
  }
  std::vector<uint8_t> merged;
  if (first == last && start == position && stop == end) {
    merged.assign(bytes, bytes + (end - position));
  } else {
    merged.resize(static_cast<size_t>(stop - start));
    for (auto run = first; run != last; ++run) {
      std::copy(run->second.begin(), run->second.end(), merged.begin() + (run->first - start));
      journal.HeldBytes -= run->second.size() + kRunOverhead;
    }
    std::copy(bytes, bytes + (end - position), merged.begin() + (position - start));
  }
  runs.erase(first, last);
  journal.HeldBytes += merged.size() + kRunOverhead;
  runs.emplace(start, std::move(merged));
}

void WriteGuarded(JournalState& journal, GuardedFile& guarded, int64_t position, size_t count,
                  const uint8_t* bytes) {
  const int64_t end = position + static_cast<int64_t>(count);
  const int64_t committed = guarded.Identity.Length;
  if (end > committed) {  // past the committed length: straight to the file
    const int64_t from = std::max(position, committed);
    ServiceWriteAt(*guarded.File, from, static_cast<size_t>(end - from), bytes + (from - position));
    if (!LastOk()) return;
  }
  if (position < committed) {
    const int64_t heldEnd = std::min(end, committed);
    // Straight through only when no held run overlaps: a held run written through later would
    // put its older bytes back over these.
    const auto held = FirstRunAfter(guarded.Held, position);
    const bool overlapsHeld = held != guarded.Held.end() && held->first < heldEnd;
    if (!overlapsHeld && IsJournaled(guarded, position, heldEnd)) {
      ServiceWriteAt(*guarded.File, position, static_cast<size_t>(heldEnd - position), bytes);
      return;
    }
    Hold(journal, guarded, position, heldEnd, bytes);
  }
  if (journal.HeldBytes > JournalHoldLimit) SpillJournal(&journal);
}

JournalHeader HeaderOf(const JournalState& journal) {
  JournalHeader header{};
  header.Salt = journal.Salt;
  header.Files = static_cast<uint32_t>(journal.Files);
  for (int f = 0; f < journal.Files; ++f) header.Guarded[f] = journal.Guarded[f].Identity;
  header.Tag = journal.Last;
  return header;
}

// A stretch of a guarded file that one read before the batch covers: held runs with gaps of at
// most a sector between them, up to 64 KiB, so that runs close together cost one read while the
// bytes read stay near the bytes held. Image is what the file holds there. The write-through writes
// the runs in groups whose gaps are no longer than the run that follows, so it moves at most twice
// the bytes held.
struct Span {
  int File;
  int64_t Start;
  std::vector<uint8_t> Image;
};

constexpr int64_t kReadGap = 512;
constexpr int64_t kSpanBytes = 64 << 10;

std::vector<Span> SpansOf(const JournalState& journal) {
  std::vector<Span> spans;
  for (int f = 0; f < journal.Files; ++f) {
    int64_t start = -1, end = -1;
    for (auto run = journal.Guarded[f].Held.begin(); run != journal.Guarded[f].Held.end(); ++run) {
      if (start >= 0 && run->first - end <= kReadGap && EndOf(run) - start <= kSpanBytes) {
        end = std::max(end, EndOf(run));
        continue;
      }
      if (start >= 0) spans.push_back({f, start, std::vector<uint8_t>(end - start)});
      start = run->first;
      end = EndOf(run);
    }
    if (start >= 0) spans.push_back({f, start, std::vector<uint8_t>(end - start)});
  }
  return spans;
}

// The batch of what the files hold under every held run (behind the journal's header when it is
// the first batch since the last commit), read span by span; empty with the status set when a
// read fails.
std::vector<uint8_t> BatchOf(JournalState& journal, std::vector<Span>& spans) {
  size_t bodyBytes = 0;
  uint32_t entries = 0;
  for (int f = 0; f < journal.Files; ++f) {
    for (const auto& [start, held] : journal.Guarded[f].Held) {
      bodyBytes += kEntryHeadSize + held.size();
      ++entries;
    }
  }
  const size_t before = kBatchHeadSize;
  std::vector<uint8_t> batch(before + bodyBytes);
  size_t at = before;
  for (Span& span : spans) {
    GuardedFile& guarded = journal.Guarded[span.File];
    ServiceReadAt(*guarded.File, span.Start, span.Image.size(), span.Image.data());
    if (!LastOk()) return {};
    const int64_t spanEnd = span.Start + static_cast<int64_t>(span.Image.size());
    for (auto run = guarded.Held.lower_bound(span.Start);
         run != guarded.Held.end() && run->first < spanEnd; ++run) {
      EncodeEntryHead(
          {static_cast<uint8_t>(span.File), static_cast<uint32_t>(run->second.size()), run->first},
          batch.data() + at);
      at += kEntryHeadSize;
      std::memcpy(batch.data() + at, span.Image.data() + (run->first - span.Start),
                  run->second.size());
      at += run->second.size();
    }
  }
  EncodeBatchHead({journal.Salt, entries, static_cast<uint32_t>(bodyBytes),
                   Checksum32(batch.data() + before, bodyBytes)},
                  batch.data() + before - kBatchHeadSize);
  return batch;
}

// Opens the journal file for this open's first write to it. One that exists is opened, not
// emptied: its header may keep the tag of the last commit, which must hold until a header
// replaces it.
void OpenJournalFile(JournalState& journal) {
  if (journal.Created) return;
  if (DosNamedFileHasBytes(journal.File)) {
    DosOpen(journal.File, kJournalOpenMode);
    if (LastOk()) journal.Created = true;
    return;
  }
  DosCreate(journal.File);
  if (!LastOk()) return;
  journal.Created = true;
  if (journal.Sync) DosSyncDirectory(journal.File);  // found again after a power loss
}

// Writes a batch after the journal's last one and makes it durable, then the header that counts
// it: a crash before the header is durable leaves the batch uncounted, and nothing it saves has
// been overwritten yet.
void WriteBatch(JournalState& journal, const std::vector<uint8_t>& batch) {
  OpenJournalFile(journal);
  if (!LastOk()) return;
  const int64_t at = journal.End == 0 ? static_cast<int64_t>(kJournalHeaderSize) : journal.End;
  ServiceWriteAt(journal.File, at, batch.size(), batch.data());
  if (LastOk() && journal.Sync) DosSync(journal.File);
  if (!LastOk()) return;
  JournalHeader header = HeaderOf(journal);
  header.End = at + static_cast<int64_t>(batch.size());
  uint8_t image[kJournalHeaderSize];
  EncodeJournalHeader(header, image);
  journal.HeaderWritten = true;
  ServiceWriteAt(journal.File, 0, sizeof image, image);
  if (LastOk() && journal.Sync) DosSync(journal.File);
  if (LastOk()) journal.End = header.End;
}

// Makes the journal not live, in one write of its header (synced): zeros, or with a tag a
// committed header that keeps it. This write is the commit point.
void WriteNotLive(DosFile& journal, JournalHeader header, const CommitTag& tag, bool sync) {
  uint8_t image[kJournalHeaderSize] = {};
  if (tag.Length > 0) {
    header.Committed = true;
    header.End = static_cast<int64_t>(kJournalHeaderSize);
    header.Tag = tag;
    EncodeJournalHeader(header, image);
  }
  ServiceWriteAt(journal, 0, sizeof image, image);
  if (LastOk() && sync) DosSync(journal);
}

// Writes the held runs through, one write per span (the gaps between runs get the bytes the file
// holds there, read just before). On a failure the rest stay held (a later spill journals them
// again, harmlessly: the older image is written back last).
void WriteThrough(JournalState& journal, std::vector<Span>& spans) {
  for (Span& span : spans) {
    GuardedFile& guarded = journal.Guarded[span.File];
    const int64_t spanEnd = span.Start + static_cast<int64_t>(span.Image.size());
    const auto first = guarded.Held.lower_bound(span.Start);
    auto last = first;
    for (; last != guarded.Held.end() && last->first < spanEnd; ++last)
      std::copy(last->second.begin(), last->second.end(),
                span.Image.begin() + (last->first - span.Start));
    for (auto group = first; group != last;) {
      int64_t groupEnd = EndOf(group);
      auto next = std::next(group);
      for (; next != last && next->first - groupEnd <= static_cast<int64_t>(next->second.size());
           ++next)
        groupEnd = std::max(groupEnd, EndOf(next));
      ServiceWriteAt(*guarded.File, group->first, static_cast<size_t>(groupEnd - group->first),
                     span.Image.data() + (group->first - span.Start));
      if (!LastOk()) return;
      for (auto run = group; run != next; ++run) {
        journal.HeldBytes -= run->second.size() + kRunOverhead;
        MarkJournaled(guarded, run->first, EndOf(run));
      }
      group = guarded.Held.erase(group, next);
    }
  }
  journal.HeldBytes = 0;
}

// The fingerprint of a file: the checksum of its first min(4096, length) bytes.
uint64_t FingerprintOf(const uint8_t* bytes, size_t count) { return Checksum32(bytes, count); }

// What a guarded file holds now, as the committed state: its length and fingerprint.
bool Committed(DosFile& file, CommittedFile& committed) {
  int64_t length = 0;
  if (!DosLength(file, length)) {
    SetError(ErrDosIo);
    return false;
  }
  std::vector<uint8_t> first(static_cast<size_t>(std::min(kFingerprintBytes, length)));
  ServiceReadAt(file, 0, first.size(), first.data());
  if (!LastOk()) return false;
  committed = {FingerprintOf(first.data(), first.size()), length};
  return true;
}

template <typename Work>
void WithoutThrowing(Work&& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    SetError(ErrNoFileBlockMemory);
  }
}

}  // namespace

void JournaledWrite(DosFile& file, int64_t position, size_t count, const void* bytes) {
  JournalState& journal = *file.Journal;
  WithoutThrowing([&] {
    WriteGuarded(journal, journal.Guarded[file.JournalSide], position, count,
                 static_cast<const uint8_t*>(bytes));
  });
}

void PatchRead(const DosFile& file, int64_t position, size_t moved, void* bytes) {
  const Runs& runs = file.Journal->Guarded[file.JournalSide].Held;
  if (runs.empty()) return;
  const int64_t end = position + static_cast<int64_t>(moved);
  auto* out = static_cast<uint8_t*>(bytes);
  for (auto run = FirstRunAfter(runs, position); run != runs.end() && run->first < end; ++run) {
    const int64_t from = std::max(position, run->first);
    const int64_t to = std::min(end, EndOf(run));
    std::memcpy(out + (from - position), run->second.data() + (from - run->first),
                static_cast<size_t>(to - from));
  }
}

bool JournalNameFor(const DosFile& data, DosFile& journal) {
  const size_t length = std::strlen(data.Name);
  if (length < 4 || std::strcmp(data.Name + length - 4, ".MDA") != 0) return false;
  journal = DosFile{};
  std::memcpy(journal.Name, data.Name, length + 1);
  std::memcpy(journal.Name + length - 3, "MJL", 3);
  return true;
}

void SpillJournal(JournalState* journal) {
  if (journal == nullptr || journal->HeldBytes == 0) return;
  WithoutThrowing([&] {
    std::vector<Span> spans = SpansOf(*journal);
    const std::vector<uint8_t> batch = BatchOf(*journal, spans);
    if (LastOk()) WriteBatch(*journal, batch);
    if (LastOk()) WriteThrough(*journal, spans);
  });
}

void CommitJournal(JournalState* journal, bool sync, const CommitTag& tag) {
  if (journal == nullptr) return;
  journal->Sync = sync;
  // A live header, or a tag to keep or to replace: the header is written.
  if (journal->HeaderWritten || tag.Length > 0 || journal->Last.Length > 0) {
    OpenJournalFile(*journal);
    if (LastOk()) WriteNotLive(journal->File, HeaderOf(*journal), tag, sync);
    if (!LastOk()) return;
    journal->End = 0;
    journal->HeaderWritten = false;
  }
  journal->Last = tag;
  for (int f = 0; f < journal->Files; ++f) {
    journal->Guarded[f].Journaled.clear();
    if (!Committed(*journal->Guarded[f].File, journal->Guarded[f].Identity)) return;
  }
  journal->Salt = NewSalt();
}

JournalState* AttachJournal(DosFile& data, DosFile* index, bool sync, const CommitTag& last) {
  DosFile name;
  if (!JournalNameFor(data, name)) {
    SetError(ErrFileNamesClash);
    return nullptr;
  }
  JournalState* journal = nullptr;
  WithoutThrowing([&] { journal = New<JournalState>(); });
  if (journal == nullptr) {
    SetError(ErrNoFileBlockMemory);
    return nullptr;
  }
  journal->File = name;
  journal->Sync = sync;
  journal->Salt = NewSalt();
  journal->Last = last;
  DosFile* files[kJournalFiles] = {&data, index};
  journal->Files = index != nullptr ? 2 : 1;
  for (int f = 0; f < journal->Files; ++f) {
    GuardedFile& guarded = journal->Guarded[f];
    guarded.File = files[f];
    if (!Committed(*files[f], guarded.Identity)) {
      Delete(journal);
      return nullptr;
    }
  }
  for (int f = 0; f < journal->Files; ++f) {
    files[f]->Journal = journal;
    files[f]->JournalSide = static_cast<uint8_t>(f);
  }
  return journal;
}

void DetachJournal(JournalState*& journal, bool committed) {
  if (journal == nullptr) return;
  const KeepStatus keep;
  for (int f = 0; f < journal->Files; ++f) journal->Guarded[f].File->Journal = nullptr;
  if (journal->Created) {
    DosClose(journal->File);
    if (committed) DosDelete(journal->File);
  }
  Delete(journal);
  journal = nullptr;
}

namespace {

// Not live: a header whose first 96 bytes are zero (those of either version; a commit of an
// earlier build zeroed only them), or an empty journal.
bool IsZeroHeader(const uint8_t* bytes, size_t count) {
  const size_t n = std::min(count, kJournalHeaderSizeV1);
  return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; });
}

struct SavedImage {
  int File;
  int64_t Offset;
  const uint8_t* Bytes;
  uint32_t Length;
};

// Reads the entries of the batches the header counts; every one of them must check out.
bool ParseBatches(const std::vector<uint8_t>& bytes, const JournalHeader& header,
                  std::vector<SavedImage>& images) {
  if (header.End > static_cast<int64_t>(bytes.size())) return false;  // cut short
  const auto end = static_cast<size_t>(header.End);
  size_t at = header.HeaderBytes;
  while (at < end) {
    BatchHead head{};
    if (end - at < kBatchHeadSize || !DecodeBatchHead(bytes.data() + at, head) ||
        head.Salt != header.Salt) {
      return false;
    }
    const size_t body = at + kBatchHeadSize;
    if (head.BodyBytes > end - body ||
        Checksum32(bytes.data() + body, head.BodyBytes) != head.BodyChecksum) {
      return false;
    }
    size_t entry = body;
    for (uint32_t e = 0; e < head.Entries; ++e) {
      if (body + head.BodyBytes - entry < kEntryHeadSize) return false;
      EntryHead image{};
      DecodeEntryHead(bytes.data() + entry, image);
      entry += kEntryHeadSize;
      if (image.File >= header.Files || image.Length > body + head.BodyBytes - entry ||
          image.Offset < 0 || image.Offset + image.Length > header.Guarded[image.File].Length) {
        return false;
      }
      images.push_back({image.File, image.Offset, bytes.data() + entry, image.Length});
      entry += image.Length;
    }
    if (entry != body + head.BodyBytes) return false;
    at = entry;
  }
  return true;
}

// Whether an opened file is the one the journal was made for: its first bytes, as the last
// commit left them (the file's, with the journal's images written over them last to first), have
// the fingerprint recorded.
bool MadeFor(DosFile& file, int f, const CommittedFile& committed,
             const std::vector<SavedImage>& images) {
  int64_t length = 0;
  if (!DosLength(file, length) || length < committed.Length) return false;
  const int64_t size = std::min(kFingerprintBytes, committed.Length);
  std::vector<uint8_t> first(static_cast<size_t>(size));
  ServiceReadAt(file, 0, first.size(), first.data());
  if (!LastOk()) return false;
  for (auto image = images.rbegin(); image != images.rend(); ++image) {
    if (image->File != f || image->Offset >= size) continue;
    const int64_t to = std::min<int64_t>(size, image->Offset + image->Length);
    std::memcpy(first.data() + image->Offset, image->Bytes,
                static_cast<size_t>(to - image->Offset));
  }
  return FingerprintOf(first.data(), first.size()) == committed.Fingerprint;
}

// Writes the saved images back (the earliest last, so it wins), truncates the files to their
// committed lengths and syncs them.
void WriteBack(DosFile* files[], const JournalHeader& header, const std::vector<SavedImage>& images,
               bool sync) {
  for (auto image = images.rbegin(); image != images.rend(); ++image) {
    ServiceWriteAt(*files[image->File], image->Offset, image->Length, image->Bytes);
    if (!LastOk()) return;
  }
  for (uint32_t f = 0; f < header.Files; ++f) {
    DosTruncate(*files[f], header.Guarded[f].Length);
    if (LastOk() && sync) DosSync(*files[f]);
    if (!LastOk()) return;
  }
}

// The rollback proper, on the opened journal: read, check, write back, then make the journal not
// live (keeping the tag of the commit rolled back to, in a header that rolls nothing back).
void RollBack(DosFile& journal, const DosFile& data, const DosFile* index, bool sync,
              CommitTag& tag) {
  int64_t size = 0;
  if (!DosLength(journal, size)) return SetError(ErrDosIo);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  ServiceReadAt(journal, 0, bytes.size(), bytes.data());
  if (!LastOk()) return;
  // Not live: an empty journal, or one whose header a commit has zeroed.
  if (IsZeroHeader(bytes.data(), bytes.size())) return;
  JournalHeader header{};
  std::vector<SavedImage> images;
  if (!DecodeJournalHeader(bytes.data(), bytes.size(), header) ||
      !ParseBatches(bytes, header, images)) {
    return SetError(ErrJournalDamaged);
  }
  if (header.Files == 2 && index == nullptr) return SetError(ErrJournalForeign);
  // Opens of their own, by name: nothing of the file block's (cache, journal) takes part.
  DosFile opened[kJournalFiles];
  std::memcpy(opened[0].Name, data.Name, sizeof data.Name);
  if (header.Files == 2) std::memcpy(opened[1].Name, index->Name, sizeof index->Name);
  DosFile* files[kJournalFiles] = {&opened[0], &opened[1]};
  uint32_t open = 0;
  for (; open < header.Files; ++open) {
    DosOpen(opened[open], kJournalOpenMode);
    if (!LastOk()) break;
    if (!MadeFor(opened[open], static_cast<int>(open), header.Guarded[open], images)) {
      if (LastOk()) SetError(ErrJournalForeign);
      ++open;
      break;
    }
  }
  if (LastOk()) WriteBack(files, header, images, sync);
  if (LastOk()) WriteNotLive(journal, header, header.Tag, sync);
  if (LastOk() && header.Tag.Length > 0) DosTruncate(journal, kJournalHeaderSize);
  if (LastOk()) tag = header.Tag;
  const KeepStatus keep;
  for (uint32_t f = 0; f < open; ++f) DosClose(opened[f]);
}

}  // namespace

// Whether the journal's header is live, read through an open shared as the caller's opens are:
// a file block open beside this one (sharing that denies nothing) keeps its journal, not live,
// between its commits. A committed header gives its tag. False with the status set when it
// cannot be read.
bool JournalIsLive(const DosFile& name, uint8_t openMode, CommitTag& tag) {
  DosFile probe;
  std::memcpy(probe.Name, name.Name, sizeof name.Name);
  DosOpen(probe, static_cast<uint8_t>(openMode & 0x70));  // reading, the caller's sharing
  if (!LastOk()) return false;
  int64_t size = 0;
  uint8_t header[kJournalHeaderSize] = {};
  if (DosLength(probe, size) && size > 0) {
    ServiceReadAt(probe, 0, static_cast<size_t>(std::min<int64_t>(size, sizeof header)), header);
  }
  JournalHeader decoded{};
  const bool committed = DecodeJournalHeader(header, sizeof header, decoded) && decoded.Committed;
  if (committed) tag = decoded.Tag;
  const bool live = LastOk() && !IsZeroHeader(header, sizeof header) && !committed;
  const KeepStatus keep;
  DosClose(probe);
  return live;
}

void RecoverJournal(const DosFile& data, const DosFile* index, bool sync, uint8_t openMode,
                    CommitTag& tag) {
  tag = {};
  DosFile journal;
  if (!JournalNameFor(data, journal) || !DosNamedFileHasBytes(journal)) return;
  WithoutThrowing([&] {
    if (!JournalIsLive(journal, openMode, tag)) return;
    DosOpen(journal, kJournalOpenMode);  // a rollback keeps every other open out
    if (!LastOk()) return;
    RollBack(journal, data, index, sync, tag);
    const bool rolledBack = LastOk();
    const KeepStatus keep;
    DosClose(journal);
    if (rolledBack && tag.Length == 0) DosDelete(journal);
  });
}

void RemoveJournal(const DosFile& data) {
  DosFile journal;
  if (JournalNameFor(data, journal) && DosNamedFileHasBytes(journal)) DosDelete(journal);
}

}  // namespace kestro::internal
