// The rollback at open: a live journal's batches read and checked, the files it was made for
// recognised by their fingerprints, its entries written (images back, last to first; a forward
// commit's bytes first to last), the files cut to the lengths it names and synced, and the journal
// made not live.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "dosfile/dos_services.h"
#include "dosfile/journal.h"
#include "dosfile/journal_format.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {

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
  auto at = static_cast<size_t>(header.Begin);
  while (at < end) {
    BatchHead head{};
    if (end - at < kBatchHeadSize || !DecodeBatchHead(bytes.data() + at, head) ||
        head.Salt != header.Salt) {
      return false;
    }
    const size_t body = at + kBatchHeadSize;
    if (head.BodyBytes > end - body ||
        BodyChecksum(header.Version, bytes.data() + body, head.BodyBytes) != head.BodyChecksum) {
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

// The entries in the order they are written to the files: a rollback writes the images from the
// last to the first (so the one saved first wins), a forward commit its bytes first to last.
std::vector<SavedImage> InWritingOrder(std::vector<SavedImage> images, bool forward) {
  if (!forward) std::reverse(images.begin(), images.end());
  return images;
}

// Whether an opened file is the one the journal was made for: its first bytes, as the commit it
// tells left them (the file's, with the journal's entries written over them in writing order),
// have the fingerprint recorded.
bool MadeFor(DosFile& file, int f, const CommittedFile& committed,
             const std::vector<SavedImage>& images) {
  int64_t length = 0;
  if (!DosLength(file, length) || length < committed.Length) return false;
  const int64_t size = std::min(kFingerprintBytes, committed.Length);
  std::vector<uint8_t> first(static_cast<size_t>(size));
  ServiceReadAt(file, 0, first.size(), first.data());
  if (!LastOk()) return false;
  for (auto image = images.begin(); image != images.end(); ++image) {
    if (image->File != f || image->Offset >= size) continue;
    const int64_t to = std::min<int64_t>(size, image->Offset + image->Length);
    std::memcpy(first.data() + image->Offset, image->Bytes,
                static_cast<size_t>(to - image->Offset));
  }
  return FingerprintOf(first.data(), first.size()) == committed.Fingerprint;
}

// Writes the saved entries (in writing order), truncates the files to their committed lengths and
// syncs them.
void WriteBack(DosFile* files[], const JournalHeader& header, const std::vector<SavedImage>& images,
               bool sync) {
  for (auto image = images.begin(); image != images.end(); ++image) {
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
  images = InWritingOrder(std::move(images), header.Forward);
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

}  // namespace

void RecoverJournal(const DosFile& data, const DosFile* index, bool sync, uint8_t openMode,
                    CommitTag& tag) {
  tag = {};
  DosFile journal;
  if (!JournalNameFor(data, journal) || !DosNamedFileHasBytes(journal)) return;
  try {
    if (!JournalIsLive(journal, openMode, tag)) return;
    DosOpen(journal, kJournalOpenMode);  // a rollback keeps every other open out
    if (!LastOk()) return;
    RollBack(journal, data, index, sync, tag);
    const bool rolledBack = LastOk();
    const KeepStatus keep;
    DosClose(journal);
    if (rolledBack && tag.Length == 0) DosDelete(journal);
  } catch (const std::bad_alloc&) {
    SetError(ErrNoFileBlockMemory);
  }
}

void RemoveJournal(const DosFile& data) {
  DosFile journal;
  if (JournalNameFor(data, journal) && DosNamedFileHasBytes(journal)) DosDelete(journal);
}

}  // namespace kestro::internal
