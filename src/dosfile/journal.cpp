// The rollback journal: the overwrites it holds, the batches it writes, the commit, and the
// rollback at open.
//
// Each guarded file is seen in blocks of 4096 bytes. A write below the file's committed length
// touches blocks; a block whose committed image is not yet in the journal is held in memory (its
// committed image and its current one) until a spill: the committed images of all held blocks go
// into the journal as one batch, with one write and one sync, and only then are the held blocks
// written to the file. A block journaled once since the last commit is written straight through.
#include "dosfile/journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dosfile/dos_services.h"
#include "dosfile/journal_format.h"
#include "frame/allocator.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {

namespace {

constexpr int64_t kBlock = 4096;
constexpr uint8_t kJournalOpenMode = 0x12;  // read and write, others denied

struct HeldBlock {
  std::vector<uint8_t> Committed;  // empty once journaled (a write-through that failed)
  std::vector<uint8_t> Current;
};

struct GuardedFile {
  DosFile* File = nullptr;
  CommittedFile Identity{};
  std::unordered_map<int64_t, HeldBlock> Held;
  std::unordered_set<int64_t> Journaled;  // blocks whose committed image the journal holds
};

}  // namespace

struct JournalState {
  DosFile File;  // the journal file
  GuardedFile Guarded[kJournalFiles];
  int Files = 1;
  uint64_t Salt = 0;
  int64_t End = 0;           // bytes of the journal written since the last commit; 0: not live
  bool TailUnknown = false;  // a batch write failed: bytes past End must go first
  bool Created = false;      // the journal file exists (and is open)
  bool Sync = true;
  size_t HeldBytes = 0;
};

namespace {

uint64_t NewSalt() {
  static uint64_t counter = 0;
  const auto now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return (now * 0x9E3779B97F4A7C15ull) ^ (++counter << 32) ^
         static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

void Append(std::vector<uint8_t>& out, const uint8_t* bytes, size_t count) {
  out.insert(out.end(), bytes, bytes + count);
}

// The held block b of a guarded file, read from the file (its committed image) when it is not
// held yet; null with the status set when that read fails.
HeldBlock* HoldBlock(JournalState& journal, GuardedFile& guarded, int64_t b) {
  const auto found = guarded.Held.find(b);
  if (found != guarded.Held.end()) return &found->second;
  const int64_t start = b * kBlock;
  const auto size = static_cast<size_t>(std::min(kBlock, guarded.Identity.Length - start));
  HeldBlock block;
  block.Committed.resize(size);
  ServiceReadAt(*guarded.File, start, size, block.Committed.data());
  if (!LastOk()) return nullptr;
  block.Current = block.Committed;
  journal.HeldBytes += 2 * size;
  return &guarded.Held.emplace(b, std::move(block)).first->second;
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
  for (int64_t at = position; at < std::min(end, committed);) {
    const int64_t b = at / kBlock;
    const int64_t pieceEnd = std::min({end, committed, (b + 1) * kBlock});
    const auto piece = static_cast<size_t>(pieceEnd - at);
    if (guarded.Journaled.count(b) != 0) {
      ServiceWriteAt(*guarded.File, at, piece, bytes + (at - position));
      if (!LastOk()) return;
    } else {
      HeldBlock* block = HoldBlock(journal, guarded, b);
      if (block == nullptr) return;
      std::memcpy(block->Current.data() + (at - b * kBlock), bytes + (at - position), piece);
    }
    at = pieceEnd;
  }
  if (journal.HeldBytes > JournalHoldLimit) SpillJournal(&journal);
}

// The held blocks of every guarded file in file order, as (file, block) pairs.
std::vector<std::pair<int, int64_t>> HeldInOrder(const JournalState& journal) {
  std::vector<std::pair<int, int64_t>> order;
  for (int f = 0; f < journal.Files; ++f)
    for (const auto& [b, block] : journal.Guarded[f].Held) order.emplace_back(f, b);
  std::sort(order.begin(), order.end());
  return order;
}

JournalHeader HeaderOf(const JournalState& journal) {
  JournalHeader header{};
  header.Salt = journal.Salt;
  header.Files = static_cast<uint32_t>(journal.Files);
  for (int f = 0; f < journal.Files; ++f) header.Guarded[f] = journal.Guarded[f].Identity;
  return header;
}

// The batch of every held block's committed image (behind the journal's header when it is the
// first batch since the last commit).
std::vector<uint8_t> BatchOf(const JournalState& journal,
                             const std::vector<std::pair<int, int64_t>>& order) {
  std::vector<uint8_t> body;
  uint32_t entries = 0;
  for (const auto& [f, b] : order) {
    const HeldBlock& block = journal.Guarded[f].Held.at(b);
    if (block.Committed.empty()) continue;  // journaled by an earlier batch
    uint8_t head[kEntryHeadSize];
    EncodeEntryHead(
        {static_cast<uint8_t>(f), static_cast<uint32_t>(block.Committed.size()), b * kBlock}, head);
    Append(body, head, sizeof head);
    Append(body, block.Committed.data(), block.Committed.size());
    ++entries;
  }
  std::vector<uint8_t> batch;
  if (entries == 0) return batch;
  if (journal.End == 0) {
    uint8_t header[kJournalHeaderSize];
    EncodeJournalHeader(HeaderOf(journal), header);
    Append(batch, header, sizeof header);
  }
  uint8_t head[kBatchHeadSize];
  EncodeBatchHead(
      {journal.Salt, entries, static_cast<uint32_t>(body.size()), Crc32(body.data(), body.size())},
      head);
  Append(batch, head, sizeof head);
  Append(batch, body.data(), body.size());
  return batch;
}

// Writes a batch at the journal's end and makes it durable.
void WriteBatch(JournalState& journal, const std::vector<uint8_t>& batch) {
  if (!journal.Created) {
    DosCreate(journal.File);
    if (!LastOk()) return;
    journal.Created = true;
    if (journal.Sync) DosSyncDirectory(journal.File);  // found again after a power loss
    if (!LastOk()) return;
  }
  if (journal.TailUnknown) {
    DosTruncate(journal.File, journal.End);
    if (!LastOk()) return;
    journal.TailUnknown = false;
  }
  ServiceWriteAt(journal.File, journal.End, batch.size(), batch.data());
  if (LastOk() && journal.Sync) DosSync(journal.File);
  if (!LastOk()) {
    journal.TailUnknown = true;
    return;
  }
  journal.End += static_cast<int64_t>(batch.size());
}

// Writes the held blocks through, in order; each written one is journaled from now on. On a
// failure the rest stay held, their committed images already in the journal.
void WriteThrough(JournalState& journal, const std::vector<std::pair<int, int64_t>>& order) {
  for (auto& guarded : journal.Guarded)
    for (auto& [b, block] : guarded.Held) block.Committed.clear();
  for (const auto& [f, b] : order) {
    GuardedFile& guarded = journal.Guarded[f];
    HeldBlock& block = guarded.Held.at(b);
    ServiceWriteAt(*guarded.File, b * kBlock, block.Current.size(), block.Current.data());
    if (!LastOk()) return;
    journal.HeldBytes -= 2 * block.Current.size();
    guarded.Journaled.insert(b);
    guarded.Held.erase(b);
  }
  journal.HeldBytes = 0;
}

// The fingerprint of a file: the CRC-32 of its first min(4096, length) bytes.
uint64_t FingerprintOf(const uint8_t* bytes, size_t count) { return Crc32(bytes, count); }

// What a guarded file holds now, as the committed state: its length and fingerprint.
bool Committed(DosFile& file, CommittedFile& committed) {
  int64_t length = 0;
  if (!DosLength(file, length)) {
    SetError(ErrDosIo);
    return false;
  }
  std::vector<uint8_t> first(static_cast<size_t>(std::min(kBlock, length)));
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
  const GuardedFile& guarded = file.Journal->Guarded[file.JournalSide];
  if (guarded.Held.empty()) return;
  const int64_t end = std::min(position + static_cast<int64_t>(moved), guarded.Identity.Length);
  auto* out = static_cast<uint8_t*>(bytes);
  for (int64_t at = position; at < end;) {
    const int64_t b = at / kBlock;
    const int64_t pieceEnd = std::min(end, (b + 1) * kBlock);
    const auto found = guarded.Held.find(b);
    if (found != guarded.Held.end()) {
      std::memcpy(out + (at - position), found->second.Current.data() + (at - b * kBlock),
                  static_cast<size_t>(pieceEnd - at));
    }
    at = pieceEnd;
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
    const std::vector<std::pair<int, int64_t>> order = HeldInOrder(*journal);
    const std::vector<uint8_t> batch = BatchOf(*journal, order);
    if (!batch.empty()) WriteBatch(*journal, batch);
    if (LastOk()) WriteThrough(*journal, order);
  });
}

void CommitJournal(JournalState* journal, bool sync) {
  if (journal == nullptr) return;
  journal->Sync = sync;
  if (journal->End > 0 || journal->TailUnknown) {
    DosTruncate(journal->File, 0);
    if (LastOk() && sync) DosSync(journal->File);
    if (!LastOk()) return;
    journal->End = 0;
    journal->TailUnknown = false;
  }
  for (int f = 0; f < journal->Files; ++f) {
    GuardedFile& guarded = journal->Guarded[f];
    guarded.Journaled.clear();
    if (!Committed(*guarded.File, guarded.Identity)) return;
  }
  journal->Salt = NewSalt();
}

JournalState* AttachJournal(DosFile& data, DosFile* index, bool sync) {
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

struct SavedImage {
  int File;
  int64_t Offset;
  const uint8_t* Bytes;
  uint32_t Length;
};

// Reads the entries of the batches that follow the header. A last batch that the file ends in
// the middle of was being written when the crash came (its images were not yet overwritten) and
// is left out; anything else that does not check out is damage.
bool ParseBatches(const std::vector<uint8_t>& bytes, const JournalHeader& header,
                  std::vector<SavedImage>& images) {
  size_t at = kJournalHeaderSize;
  while (at < bytes.size()) {
    if (bytes.size() - at < kBatchHeadSize) return true;  // cut in its head: never synced
    BatchHead head{};
    if (!DecodeBatchHead(bytes.data() + at, head) || head.Salt != header.Salt) return false;
    const size_t body = at + kBatchHeadSize;
    if (head.BodyBytes > bytes.size() - body) return true;  // cut in its body: never synced
    if (Crc32(bytes.data() + body, head.BodyBytes) != head.BodyChecksum) return false;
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

// Whether an opened file is the one the journal was made for: its first block, as the last
// commit left it (the journal's image of it where there is one), has the fingerprint recorded.
bool MadeFor(DosFile& file, int f, const CommittedFile& committed,
             const std::vector<SavedImage>& images) {
  const auto size = static_cast<size_t>(std::min(kBlock, committed.Length));
  for (const SavedImage& image : images) {
    if (image.File == f && image.Offset == 0 && image.Length == size)
      return FingerprintOf(image.Bytes, size) == committed.Fingerprint;
  }
  int64_t length = 0;
  if (!DosLength(file, length) || length < committed.Length) return false;
  std::vector<uint8_t> first(size);
  ServiceReadAt(file, 0, size, first.data());
  return LastOk() && FingerprintOf(first.data(), size) == committed.Fingerprint;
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

// The rollback proper, on the opened journal: read, check, write back, empty.
void RollBack(DosFile& journal, const DosFile& data, const DosFile* index, bool sync) {
  int64_t size = 0;
  if (!DosLength(journal, size)) return SetError(ErrDosIo);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  ServiceReadAt(journal, 0, bytes.size(), bytes.data());
  if (!LastOk()) return;
  if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) return;
  JournalHeader header{};
  std::vector<SavedImage> images;
  if (bytes.size() < kJournalHeaderSize || !DecodeJournalHeader(bytes.data(), header) ||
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
  if (LastOk()) DosTruncate(journal, 0);
  if (LastOk() && sync) DosSync(journal);
  const KeepStatus keep;
  for (uint32_t f = 0; f < open; ++f) DosClose(opened[f]);
}

}  // namespace

void RecoverJournal(const DosFile& data, const DosFile* index, bool sync) {
  DosFile journal;
  if (!JournalNameFor(data, journal) || !DosNamedFileHasBytes(journal)) return;
  WithoutThrowing([&] {
    DosOpen(journal, kJournalOpenMode);
    if (!LastOk()) return;
    RollBack(journal, data, index, sync);
    const bool rolledBack = LastOk();
    const KeepStatus keep;
    DosClose(journal);
    if (rolledBack) DosDelete(journal);
  });
}

void RemoveJournal(const DosFile& data) {
  DosFile journal;
  if (JournalNameFor(data, journal) && DosNamedFileHasBytes(journal)) DosDelete(journal);
}

}  // namespace kestro::internal
