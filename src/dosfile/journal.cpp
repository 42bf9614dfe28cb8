// The rollback journal: the overwrites it holds, the batches it writes, and the commit (the
// rollback at open is in journal_rollback.cpp).
//
// A write below a guarded file's committed length is held in memory as a run of bytes (runs that
// overlap merge) until a spill: the bytes each held run covers are read from the file (which
// still holds them as the last commit left them) into one batch, the batch goes into the journal
// with one write and one sync, and only then are the held runs written to the file. A byte
// written again after a spill is journaled again, with what the file then holds; the rollback
// writes the entries back from the last to the first, so the image saved first, the committed
// one, wins.
//
// A commit that finds many overwrites held (records deleted or rewritten, whose committed bytes
// nobody has read) writes forward instead of reading their images: it journals their new bytes
// after the live batches, syncs, and only then writes them, behind a header that names that
// commit's files (state 2), so that a crash from that header on finishes the commit at the next
// open and one before it rolls back as ever.
#include "dosfile/journal.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <new>
#include <vector>

#include "dosfile/dos_services.h"
#include "dosfile/held_writes.h"
#include "dosfile/journal_format.h"
#include "frame/allocator.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {

namespace {

constexpr size_t kRunOverhead = 64;        // what a held run costs beyond its bytes, roughly
constexpr size_t kPendingBytes = 1 << 20;  // images handed over, kept before they are written
// The fewest held overwrites a commit writes forward: reading their images costs a read for a few
// of them, writing forward three syncs more (the journal's twice, the data file's once).
constexpr size_t kForwardRunsSynced = 16384;
constexpr size_t kForwardRunsUnsynced = 64;

struct GuardedFile {
  DosFile* File = nullptr;
  CommittedFile Identity{};
  HeldWrites Held;
  // Ranges whose committed image the journal holds since the last commit (start -> end, apart
  // and not touching): a write inside one goes straight to the file.
  std::map<int64_t, int64_t> Journaled;
  // Ranges whose committed image was handed over for the next batch: a write there is still
  // held, but the spill need not read its image.
  std::map<int64_t, int64_t> Pending;
};

// A stretch [Start, End) of guarded file File; for a held run, whether its image was given.
struct Span {
  int File;
  int64_t Start, End;
  bool ImageGiven = false;
};

}  // namespace

// A commit writing its held overwrites forward, through its stages: chosen by the commit's first
// spill, which then leaves them held; ready once their new bytes are in the journal at
// [Begin, End) and synced; pending from the first attempt at its header (state 2) until the
// overwrites are written, the files synced and the journal not live. While it is pending nothing
// else is written to the files: a write, a spill or a commit first finishes it.
struct ForwardCommit {
  enum class Stage : uint8_t { None, Chosen, Ready, Pending } At = Stage::None;
  int64_t Begin = 0, End = 0;
  size_t Runs[kJournalFiles] = {};       // the first runs held of each file
  CommittedFile After[kJournalFiles]{};  // the files once those are written
  CommitTag Tag;
};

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
  // Images handed over (GiveCurrentImage) for the next batch (after room for its head), and where
  // batches written for it but not yet counted by the header end (0: none).
  std::vector<uint8_t> PendingBody;
  uint32_t PendingEntries = 0;
  int64_t AppendAt = 0;
  // Ranges a commit is about to overwrite, whose committed images the next spill reads first.
  std::vector<Span> Wanted;
  CommitTag Last;  // the tag of the last commit, in every header written until the next
  ForwardCommit Forward;
};

namespace {

uint64_t NewSalt() {
  static uint64_t counter = 0;
  const auto now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return (now * 0x9E3779B97F4A7C15ull) ^ (++counter << 32) ^
         static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

template <typename Work>
void WithoutThrowing(Work&& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    SetError(ErrNoFileBlockMemory);
  }
}

using Ranges = std::map<int64_t, int64_t>;

bool IsCovered(const Ranges& ranges, int64_t start, int64_t end) {
  auto it = ranges.upper_bound(start);
  if (it == ranges.begin()) return false;
  --it;
  return it->second >= end;
}

bool IsJournaled(const GuardedFile& guarded, int64_t start, int64_t end) {
  return IsCovered(guarded.Journaled, start, end);
}

void MarkRange(Ranges& ranges, int64_t start, int64_t end) {
  // Ranges mostly come in order (a spill walks its runs so): past the last one costs no search.
  if (ranges.empty() || start > std::prev(ranges.end())->second) {
    ranges.emplace_hint(ranges.end(), start, end);
    return;
  }
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin() && std::prev(it)->second >= start) --it;
  while (it != ranges.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(start, end);
}

bool MakeLive(JournalState& journal);

// What the held runs of a file count against the hold limit.
size_t HeldCost(const HeldWrites& held) { return held.Bytes() + held.Runs().size() * kRunOverhead; }

void Hold(JournalState& journal, GuardedFile& guarded, int64_t position, int64_t end,
          const uint8_t* bytes, bool imageGiven = false) {
  const size_t before = HeldCost(guarded.Held);
  guarded.Held.Add(position, bytes, static_cast<size_t>(end - position), imageGiven);
  journal.HeldBytes += HeldCost(guarded.Held) - before;
}

bool ImageSaved(const GuardedFile& guarded, int64_t start, int64_t end);
void AppendEntry(std::vector<uint8_t>& body, int file, int64_t offset, const uint8_t* bytes,
                 size_t count);
void AppendPending(JournalState& journal);

// Holds a write whose committed image the caller has (image: the bytes of [position, end) at
// the last commit), putting the image with the next batch's so that the spill need not read it.
void HoldWithImage(JournalState& journal, int side, int64_t position, int64_t end,
                   const uint8_t* bytes, const uint8_t* image) {
  AppendEntry(journal.PendingBody, side, position, image, static_cast<size_t>(end - position));
  ++journal.PendingEntries;
  Hold(journal, journal.Guarded[side], position, end, bytes, true);
  if (journal.PendingBody.size() >= kPendingBytes) AppendPending(journal);
}

bool FinishForward(JournalState& journal);

void WriteGuarded(JournalState& journal, int side, int64_t position, size_t count,
                  const uint8_t* bytes, const uint8_t* image) {
  if (!FinishForward(journal)) return;
  GuardedFile& guarded = journal.Guarded[side];
  const int64_t end = position + static_cast<int64_t>(count);
  const int64_t committed = guarded.Identity.Length;
  if (end > committed) {  // past the committed length: straight to the file, once the journal
    if (!MakeLive(journal)) return;  // is live and can cut it off again
    const int64_t from = std::max(position, committed);
    ServiceWriteAt(*guarded.File, from, static_cast<size_t>(end - from), bytes + (from - position));
    if (!LastOk()) return;
  }
  if (position < committed) {
    const int64_t heldEnd = std::min(end, committed);
    // Straight through only when no held run overlaps: a held run written through later would
    // put its older bytes back over these.
    const bool overlaps = guarded.Held.Overlaps(position, heldEnd);  // a table entry: no miss
    if (!overlaps && IsJournaled(guarded, position, heldEnd)) {
      ServiceWriteAt(*guarded.File, position, static_cast<size_t>(heldEnd - position), bytes);
      return;
    }
    // Where a held run lies, the image given is not the commit's (it shows that run).
    if (image != nullptr && !overlaps && !ImageSaved(guarded, position, heldEnd)) {
      HoldWithImage(journal, side, position, heldEnd, bytes, image);
    } else {
      Hold(journal, guarded, position, heldEnd, bytes);
    }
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

// Whether the journal holds (or has been handed, for its next batch) the committed image of all
// of [start, end).
bool ImageSaved(const GuardedFile& guarded, int64_t start, int64_t end) {
  return IsCovered(guarded.Journaled, start, end) || IsCovered(guarded.Pending, start, end);
}

constexpr int64_t kReadGap = 4 << 10;
constexpr int64_t kSpanBytes = 256 << 10;

// The ranges of the held runs whose committed image the journal lacks, and of those whose image
// was given with them, by file and start.
std::vector<Span> UnsavedRuns(const JournalState& journal) {
  std::vector<Span> pieces;
  for (int f = 0; f < journal.Files; ++f) {
    const GuardedFile& guarded = journal.Guarded[f];
    for (const HeldWrites::Run& run : guarded.Held.Runs()) {
      if (run.ImageGiven || !ImageSaved(guarded, run.Start, run.End()))
        pieces.push_back({f, run.Start, run.End(), run.ImageGiven});
    }
  }
  std::sort(pieces.begin(), pieces.end(), [](const Span& a, const Span& b) {
    return a.File != b.File ? a.File < b.File : a.Start < b.Start;
  });
  return pieces;
}

// Reads the images of the pieces (sorted by file and start) in spans: nearby pieces, with gaps of
// at most kReadGap between them and up to kSpanBytes, cost one read (reading a few KiB more costs
// about what one more read call costs). For each piece, gives(piece, its image). False with the
// status set when a read fails.
template <typename Gives>
bool ReadImages(JournalState& journal, const std::vector<Span>& pieces, Gives&& gives) {
  std::vector<uint8_t> image;
  for (size_t first = 0; first < pieces.size();) {
    size_t last = first + 1;
    int64_t end = pieces[first].End;
    while (last < pieces.size() && pieces[last].File == pieces[first].File &&
           pieces[last].Start - end <= kReadGap &&
           pieces[last].End - pieces[first].Start <= kSpanBytes) {
      end = std::max(end, pieces[last].End);
      ++last;
    }
    const int64_t start = pieces[first].Start;
    image.resize(static_cast<size_t>(end - start));
    ServiceReadAt(*journal.Guarded[pieces[first].File].File, start, image.size(), image.data());
    if (!LastOk()) return false;
    for (size_t p = first; p < last; ++p)
      gives(pieces[p], image.data() + (pieces[p].Start - start));
    if (!LastOk()) return false;
    first = last;
  }
  return true;
}

// Adds an entry to the images for the next batch, which begin with room for the batch's head so
// that the batch is written from where they lie.
void AppendEntry(std::vector<uint8_t>& body, int file, int64_t offset, const uint8_t* bytes,
                 size_t count) {
  if (body.empty()) body.resize(kBatchHeadSize);
  const size_t at = body.size();
  body.resize(at + kEntryHeadSize + count);
  EncodeEntryHead({static_cast<uint8_t>(file), static_cast<uint32_t>(count), offset},
                  body.data() + at);
  std::memcpy(body.data() + at + kEntryHeadSize, bytes, count);
}

bool WritePendingBatch(JournalState& journal);

// Adds what the files hold under the runs whose image the journal lacks (not given) to the
// images for the next batch, written out every kPendingBytes so that memory stays small. False
// with the status set when a read or a write fails.
bool GatherImages(JournalState& journal, const std::vector<Span>& runs) {
  std::vector<Span> pieces;
  pieces.reserve(runs.size());
  for (const Span& run : runs)
    if (!run.ImageGiven) pieces.push_back(run);
  return ReadImages(journal, pieces, [&](const Span& piece, const uint8_t* image) {
    if (!LastOk()) return;
    AppendEntry(journal.PendingBody, piece.File, piece.Start, image,
                static_cast<size_t>(piece.End - piece.Start));
    ++journal.PendingEntries;
    if (journal.PendingBody.size() >= kPendingBytes) WritePendingBatch(journal);
  });
}

// Where the journal's next batch goes: after the batches written for it but not yet counted,
// else after the counted ones.
int64_t NextBatchAt(const JournalState& journal) {
  if (journal.AppendAt > 0) return journal.AppendAt;
  return journal.End == 0 ? static_cast<int64_t>(kJournalHeaderSize) : journal.End;
}

// Forgets the images handed to the journal and not yet counted by its header: their ranges are
// journaled from the files again (read at the next spill) when they are overwritten.
void DropPending(JournalState& journal) {
  journal.PendingBody.clear();
  journal.PendingEntries = 0;
  journal.AppendAt = 0;
  for (int f = 0; f < journal.Files; ++f) {
    journal.Guarded[f].Pending.clear();
    journal.Guarded[f].Held.ForgetImages();
  }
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

// Writes a batch (the head's room, then its entries) at `at` in the journal with one write, its
// head filled in first. False with the status set when the write fails.
bool WriteBatchAt(JournalState& journal, int64_t at, std::vector<uint8_t>& batch,
                  uint32_t entries) {
  const size_t bodyBytes = batch.size() - kBatchHeadSize;
  EncodeBatchHead({journal.Salt, entries, static_cast<uint32_t>(bodyBytes),
                   BodyChecksum(kJournalVersion, batch.data() + kBatchHeadSize, bodyBytes)},
                  batch.data());
  ServiceWriteAt(journal.File, at, batch.size(), batch.data());
  return LastOk();
}

// Writes the images handed over so far as a batch after the journal's last one, neither synced
// nor counted yet (the next header counts it). False with the status set when the write fails.
bool WritePendingBatch(JournalState& journal) {
  OpenJournalFile(journal);
  if (!LastOk()) return false;
  const int64_t at = NextBatchAt(journal);
  if (!WriteBatchAt(journal, at, journal.PendingBody, journal.PendingEntries)) return false;
  journal.AppendAt = at + static_cast<int64_t>(journal.PendingBody.size());
  journal.PendingBody.clear();
  journal.PendingEntries = 0;
  return true;
}

// WritePendingBatch for GiveCurrentImage: a failure forgets the images handed over (DropPending),
// which costs reads later, never safety; the status is left alone.
void AppendPending(JournalState& journal) {
  const KeepStatus keep;
  ResetStatus();
  if (!WritePendingBatch(journal)) DropPending(journal);
}

// Writes and syncs the live header that counts the batches up to end (and names the committed
// lengths and the tag of the last commit). False with the status set when it fails.
bool WriteLiveHeader(JournalState& journal, int64_t end) {
  JournalHeader header = HeaderOf(journal);
  header.End = end;
  uint8_t image[kJournalHeaderSize];
  EncodeJournalHeader(header, image);
  journal.HeaderWritten = true;
  ServiceWriteAt(journal.File, 0, sizeof image, image);
  if (LastOk() && journal.Sync) DosSync(journal.File);
  if (!LastOk()) return false;
  journal.End = end;
  return true;
}

// Writes the rest of the images handed over as a batch, makes every batch since the last header
// durable, then the header that counts them: a crash before the header is durable leaves them
// uncounted, and nothing they save has been overwritten yet.
void WriteBatches(JournalState& journal) {
  if (journal.PendingEntries == 0 && journal.AppendAt == 0) return;  // nothing new to count
  if (journal.PendingEntries > 0 && !WritePendingBatch(journal)) return;
  if (journal.Sync) DosSync(journal.File);
  if (!LastOk() || !WriteLiveHeader(journal, NextBatchAt(journal))) return;
  // Every image handed over is counted now.
  for (int f = 0; f < journal.Files; ++f) {
    GuardedFile& guarded = journal.Guarded[f];
    if (guarded.Journaled.empty()) {
      guarded.Journaled.swap(guarded.Pending);
      continue;
    }
    for (const auto& [start, end] : guarded.Pending) MarkRange(guarded.Journaled, start, end);
  }
  DropPending(journal);
}

// Before the first byte since the last commit goes past a guarded file's committed length: a
// live header (counting no batch yet) is written and synced, so that a crash from here on
// leaves a journal that cuts both files back to their committed lengths, the bytes past them
// being written only after it. Nothing when the journal is live already. False with the status
// set when the header cannot be written; the write then fails with it.
bool MakeLive(JournalState& journal) {
  if (journal.End != 0) return true;
  OpenJournalFile(journal);
  return LastOk() && WriteLiveHeader(journal, static_cast<int64_t>(kJournalHeaderSize));
}

// Writes the first count runs held of a file through in the order they were written, each with
// one write, and forgets them. On a failure those written are forgotten and the rest stay held (a
// later spill journals them again, harmlessly: the older image is written back last); false with
// the status set.
bool WriteHeldThrough(JournalState& journal, GuardedFile& guarded, size_t count) {
  const std::vector<HeldWrites::Run>& runs = guarded.Held.Runs();
  const size_t held = runs.size();
  size_t done = 0;
  for (; done < count; ++done) {
    const HeldWrites::Run& run = runs[done];
    ServiceWriteAt(*guarded.File, run.Start, run.Length, guarded.Held.BytesOf(run));
    if (!LastOk()) break;
  }
  journal.HeldBytes -= HeldCost(guarded.Held);
  if (done == held) {
    guarded.Held.Clear();
  } else {
    guarded.Held.DropFirst(done);
  }
  journal.HeldBytes += HeldCost(guarded.Held);
  return LastOk();
}

// Writes every held run through.
void WriteThrough(JournalState& journal) {
  for (int f = 0; f < journal.Files; ++f) {
    GuardedFile& guarded = journal.Guarded[f];
    if (!WriteHeldThrough(journal, guarded, guarded.Held.Runs().size())) return;
  }
}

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

}  // namespace

void JournaledWrite(DosFile& file, int64_t position, size_t count, const void* bytes,
                    const void* image) {
  JournalState& journal = *file.Journal;
  WithoutThrowing([&] {
    WriteGuarded(journal, file.JournalSide, position, count, static_cast<const uint8_t*>(bytes),
                 static_cast<const uint8_t*>(image));
  });
}

void JournaledGrowth(DosFile& file, int64_t length) {
  JournalState& journal = *file.Journal;
  if (!FinishForward(journal)) return;
  if (length <= journal.Guarded[file.JournalSide].Identity.Length) return;
  WithoutThrowing([&] { MakeLive(journal); });
}

void PatchRead(const DosFile& file, int64_t position, size_t moved, void* bytes) {
  file.Journal->Guarded[file.JournalSide].Held.Patch(
      position, position + static_cast<int64_t>(moved), static_cast<uint8_t*>(bytes));
}

bool JournalNameFor(const DosFile& data, DosFile& journal) {
  const size_t length = std::strlen(data.Name);
  if (length < 4 || std::strcmp(data.Name + length - 4, ".MDA") != 0) return false;
  journal = DosFile{};
  std::memcpy(journal.Name, data.Name, length + 1);
  std::memcpy(journal.Name + length - 3, "MJL", 3);
  return true;
}

uint64_t FingerprintOf(const uint8_t* bytes, size_t count) { return Checksum32(bytes, count); }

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

void GiveCurrentImage(DosFile& file, int64_t position, size_t count, const void* bytes) {
  if (file.Journal == nullptr) return;
  JournalState& journal = *file.Journal;
  // A pending forward commit's batches lie where the next batch would go.
  if (journal.Forward.At == ForwardCommit::Stage::Pending) return;
  GuardedFile& guarded = journal.Guarded[file.JournalSide];
  const int64_t end = std::min(position + static_cast<int64_t>(count), guarded.Identity.Length);
  if (end <= position || ImageSaved(guarded, position, end)) return;
  // Under a held run the bytes given are not those of the last commit: the spill reads them.
  // Elsewhere they may still differ from the commit where a spill has written them through, but
  // those ranges are journaled already, by an entry before this one, which the rollback writes
  // back after it.
  if (guarded.Held.Overlaps(position, end)) return;
  WithoutThrowing([&] {
    const KeepStatus keep;
    AppendEntry(journal.PendingBody, file.JournalSide, position, static_cast<const uint8_t*>(bytes),
                static_cast<size_t>(end - position));
    ++journal.PendingEntries;
    MarkRange(guarded.Pending, position, end);
    if (journal.PendingBody.size() >= kPendingBytes) AppendPending(journal);
  });
}

namespace {

// Reads the committed images wanted for the writes a commit is about to make, in spans (nearby
// ranges with one read), and hands them over. A failed read forgets them (the writes are then
// held, and their images read at the spill) and leaves the status alone.
void ReadWantedImages(JournalState& journal) {
  if (journal.Wanted.empty()) return;
  std::vector<Span> wanted;
  wanted.swap(journal.Wanted);
  const KeepStatus keep;
  WithoutThrowing([&] {
    std::sort(wanted.begin(), wanted.end(), [](const Span& a, const Span& b) {
      return a.File != b.File ? a.File < b.File : a.Start < b.Start;
    });
    ReadImages(journal, wanted, [&](const Span& piece, const uint8_t* image) {
      GiveCurrentImage(*journal.Guarded[piece.File].File, piece.Start,
                       static_cast<size_t>(piece.End - piece.Start), image);
    });
  });
}

}  // namespace

namespace {

// Whether the commit's first spill leaves the held runs for the commit to write forward: it
// chose to, and they stay within the hold limit (past it a spill writes them back as ever).
bool KeepsHeldForward(const JournalState& journal) {
  return journal.Forward.At == ForwardCommit::Stage::Chosen &&
         journal.HeldBytes <= JournalHoldLimit;
}

// What a guarded file will be once its held runs are written: its length, and the fingerprint
// of its first bytes with them over it. False with the status set when it cannot be read.
bool StateAfterHeld(GuardedFile& guarded, CommittedFile& after) {
  int64_t length = 0;
  if (!DosLength(*guarded.File, length)) {
    SetError(ErrDosIo);
    return false;
  }
  std::vector<uint8_t> first(static_cast<size_t>(std::min(kFingerprintBytes, length)));
  ServiceReadAt(*guarded.File, 0, first.size(), first.data());
  if (!LastOk()) return false;
  guarded.Held.Patch(0, static_cast<int64_t>(first.size()), first.data());
  after = {FingerprintOf(first.data(), first.size()), length};
  return true;
}

// Journals the new bytes of every held run, in the order written, as batches after the live
// ones (the images handed over for them are not needed: dropped), and syncs them. False with the
// status set on a failure; the batches then lie past the journal's end, meaning nothing.
bool WriteForwardBatches(JournalState& journal) {
  DropPending(journal);
  journal.Wanted.clear();  // written by now, and held: they go forward too
  ForwardCommit& forward = journal.Forward;
  for (int f = 0; f < journal.Files; ++f) {
    forward.Runs[f] = journal.Guarded[f].Held.Runs().size();
    if (!StateAfterHeld(journal.Guarded[f], forward.After[f])) return false;
  }
  OpenJournalFile(journal);
  if (!LastOk()) return false;
  forward.Begin = NextBatchAt(journal);
  int64_t at = forward.Begin;
  std::vector<uint8_t> batch;
  uint32_t entries = 0;
  const auto writeBatch = [&] {
    if (!WriteBatchAt(journal, at, batch, entries)) return false;
    at += static_cast<int64_t>(batch.size());
    batch.clear();
    entries = 0;
    return true;
  };
  for (int f = 0; f < journal.Files; ++f) {
    const HeldWrites& held = journal.Guarded[f].Held;
    for (const HeldWrites::Run& run : held.Runs()) {
      AppendEntry(batch, f, run.Start, held.BytesOf(run), run.Length);
      ++entries;
      if (batch.size() >= kPendingBytes && !writeBatch()) return false;
    }
  }
  if (entries > 0 && !writeBatch()) return false;
  if (journal.Sync) DosSync(journal.File);
  if (!LastOk()) return false;
  forward.End = at;
  forward.At = ForwardCommit::Stage::Ready;
  return true;
}

// The header of a commit past its commit point: state 2, its batches, the files as it leaves
// them, its tag. Written and synced; false with the status set when that fails.
bool WriteForwardHeader(JournalState& journal) {
  JournalHeader header = HeaderOf(journal);
  header.Forward = true;
  header.Begin = journal.Forward.Begin;
  header.End = journal.Forward.End;
  for (int f = 0; f < journal.Files; ++f) header.Guarded[f] = journal.Forward.After[f];
  header.Tag = journal.Forward.Tag;
  uint8_t image[kJournalHeaderSize];
  EncodeJournalHeader(header, image);
  journal.HeaderWritten = true;
  ServiceWriteAt(journal.File, 0, sizeof image, image);
  if (LastOk() && journal.Sync) DosSync(journal.File);
  return LastOk();
}

// After both files are synced: the journal is made not live, keeping tag, and what the files hold
// now is the committed state (after, when not null: as known already). False with the status set
// on a failure.
bool MakeNotLive(JournalState& journal, const CommitTag& tag,
                 const CommittedFile* after = nullptr) {
  // A live header, or a tag to keep or to replace: the header is written.
  if (journal.HeaderWritten || tag.Length > 0 || journal.Last.Length > 0) {
    OpenJournalFile(journal);
    if (LastOk()) WriteNotLive(journal.File, HeaderOf(journal), tag, journal.Sync);
    if (!LastOk()) return false;
    journal.End = 0;
    journal.HeaderWritten = false;
  }
  journal.Last = tag;
  DropPending(journal);  // images of the commit before: the files hold them no longer
  for (int f = 0; f < journal.Files; ++f) {
    GuardedFile& guarded = journal.Guarded[f];
    guarded.Journaled.clear();
    if (after != nullptr) {
      guarded.Identity = after[f];
    } else if (!Committed(*guarded.File, guarded.Identity)) {
      return false;
    }
  }
  journal.Salt = NewSalt();
  return true;
}

// Finishes a pending forward commit: its header (again: an attempt may have failed after the
// write), the runs it holds written, the files they went to synced, the journal not live. True
// when nothing is pending (any more); false with the status set on a failure, which leaves it
// pending.
bool FinishForward(JournalState& journal) {
  ForwardCommit& forward = journal.Forward;
  if (forward.At != ForwardCommit::Stage::Pending) return true;
  bool ok = false;
  WithoutThrowing([&] {
    if (!WriteForwardHeader(journal)) return;
    for (int f = 0; f < journal.Files; ++f) {
      GuardedFile& guarded = journal.Guarded[f];
      if (forward.Runs[f] == 0) continue;
      const size_t before = guarded.Held.Runs().size();
      const bool written = WriteHeldThrough(journal, guarded, forward.Runs[f]);
      forward.Runs[f] -= before - guarded.Held.Runs().size();
      if (!written) return;
      if (journal.Sync) DosSync(*guarded.File);
      if (!LastOk()) return;
    }
    ok = MakeNotLive(journal, forward.Tag, forward.After);
  });
  if (ok) forward = {};
  return ok;
}

}  // namespace

void PlanJournalCommit(JournalState* journal) {
  if (journal == nullptr || journal->Forward.At == ForwardCommit::Stage::Pending) return;
  journal->Forward = {};
  size_t runs = 0;
  for (int f = 0; f < journal->Files; ++f) runs += journal->Guarded[f].Held.Runs().size();
  size_t fewest = journal->Sync ? kForwardRunsSynced : kForwardRunsUnsynced;
  if (JournalForwardRuns >= 0) fewest = static_cast<size_t>(JournalForwardRuns);
  if (runs > 0 && runs >= fewest) journal->Forward.At = ForwardCommit::Stage::Chosen;
}

void SpillJournal(JournalState* journal) {
  if (journal == nullptr || !FinishForward(*journal)) return;
  ReadWantedImages(*journal);
  if (journal->HeldBytes == 0 && journal->PendingEntries == 0 && journal->AppendAt == 0) return;
  WithoutThrowing([&] {
    if (KeepsHeldForward(*journal)) return WriteBatches(*journal);  // the wanted images only
    const std::vector<Span> pieces = UnsavedRuns(*journal);
    if (GatherImages(*journal, pieces)) WriteBatches(*journal);
    // Their images are in the journal now: a write there from here on goes straight through.
    if (LastOk()) {
      for (const Span& piece : pieces)
        MarkRange(journal->Guarded[piece.File].Journaled, piece.Start, piece.End);
    }
    if (LastOk()) WriteThrough(*journal);
  });
}

void JournalHeldForCommit(JournalState* journal) {
  if (journal == nullptr || !FinishForward(*journal)) return;
  if (!KeepsHeldForward(*journal) || journal->HeldBytes == 0) return SpillJournal(journal);
  WithoutThrowing([&] { WriteForwardBatches(*journal); });
}

void WantCommittedImage(DosFile& file, int64_t position, size_t count) {
  if (file.Journal == nullptr) return;
  JournalState& journal = *file.Journal;
  const GuardedFile& guarded = journal.Guarded[file.JournalSide];
  const int64_t end = std::min(position + static_cast<int64_t>(count), guarded.Identity.Length);
  if (end <= position || ImageSaved(guarded, position, end)) return;
  WithoutThrowing([&] {
    const KeepStatus keep;
    journal.Wanted.push_back({file.JournalSide, position, end});
  });
}

void CommitJournal(JournalState* journal, bool sync, const CommitTag& tag) {
  if (journal == nullptr) return;
  journal->Sync = sync;
  if (journal->Forward.At == ForwardCommit::Stage::Ready) {  // its header is the commit point
    journal->Forward.Tag = tag;
    journal->Forward.At = ForwardCommit::Stage::Pending;
    FinishForward(*journal);
    return;
  }
  if (FinishForward(*journal)) MakeNotLive(*journal, tag);
}

const CommitTag& LastCommitTagOf(const JournalState* journal) { return journal->Last; }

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

}  // namespace kestro::internal
