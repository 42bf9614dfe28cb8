// The rollback journal's file (extension MJL), little-endian, encoded and decoded here only.
//
//   OFFSET  SIZE  FIELD
//   0       8     magic "KESTROJ1"
//   8       4     checksum of bytes 12..159 (12..95 in version 1)
//   12      4     version: 3, or 4 for a header in state 2 (2: written by earlier builds, its
//                 batches' bodies summed in one lane; 1: the same, and a 96-byte header, always
//                 live, no tag)
//   16      8     salt: this journal's, repeated in each of its batches
//   24      4     files guarded: 1 (the data file) or 2 (and the index file)
//   28      4     state: 0 live (its batches roll the files back), 1 committed (nothing to roll
//                 back: the header only keeps the tag of the last commit), 2 forward (version 4:
//                 a commit past its commit point whose batches hold the bytes it still writes)
//   32      24    data file: fingerprint, committed length, zero (8 bytes each); the fingerprint
//                 is the checksum of its first min(4096, length) committed bytes, which tells the
//                 files the journal was made for from others (copies of them included)
//   56      24    index file: the same; zero when one file is guarded
//   80      8     end: the journal's batches lie in 160..end (96..end in version 1; begin..end in
//                 state 2)
//   88      1     length of the tag of the last commit: 0..64 (0: none)
//   89      7     state 2: begin, where its batches begin (160..end); else zero
//   96      64    the tag, zero past its length
//   160     ...   batches, each written whole with one write and synced, then the header with
//                 the new end written and synced, all before any byte whose image it holds is
//                 overwritten:
//     0     8     salt
//     8     4     entries
//     12    4     body bytes
//     16    4     checksum of the body: the four-lane sum (versions 1 and 2: the one-lane sum)
//     20    4     checksum of bytes 0..19
//     24    ...   body: entries, each 16 bytes and then the committed image:
//       0   1     file: 0 the data file, 1 the index file
//       1   3     zero
//       4   4     length
//       8   8     offset in the file
//       16  ...   the bytes the file held there at the last commit (state 2: the bytes the
//                 commit writes there)
//
// A journal whose header is all zero (or that is empty), or whose header is committed, is not
// live: an untagged commit zeroes the header, a tagged one writes a committed header. A live
// header may count no batch (end 160): it is written before a file first grows past its
// committed length after a commit, and its rollback only cuts the files back. The header
// lies in one sector, so its write is the commit point. Bytes past end are left from earlier
// journals and mean nothing.
//
// A commit that writes forward (state 2) leaves the overwrites it holds unwritten until its
// header is durable: its batches, after the live ones, hold their new bytes, and its header names
// the files as they are once those are written (lengths and fingerprints). Opening files whose
// journal is in state 2 writes the entries forward, first to last, and so finishes that commit;
// the live batches before `begin` are not read. Earlier builds refuse such a journal as damaged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dosfile/commit_tag.h"
#include "dosfile/dos_services.h"

namespace kestro::internal {

constexpr size_t kJournalHeaderSize = 160;  // the header this build writes
constexpr size_t kJournalHeaderSizeV1 = 96;
constexpr size_t kBatchHeadSize = 24;
constexpr size_t kEntryHeadSize = 16;
constexpr int kJournalFiles = 2;
constexpr uint32_t kJournalVersion = 3;         // the version this build writes
constexpr uint32_t kForwardJournalVersion = 4;  // that of a header in state 2

// What the journal knows of a guarded file at the last commit.
struct CommittedFile {
  uint64_t Fingerprint;
  int64_t Length;
};

struct JournalHeader {
  uint64_t Salt;
  uint32_t Files;  // 1 or 2
  CommittedFile Guarded[kJournalFiles];
  int64_t End;             // the batches lie in HeaderBytes..End
  bool Committed = false;  // nothing to roll back
  bool Forward = false;    // state 2: the batches in Begin..End go forward
  int64_t Begin = 0;       // where the batches begin (decoded: after the header but in state 2)
  CommitTag Tag;           // of the last commit
  size_t HeaderBytes = kJournalHeaderSize;  // where the batches begin (decoded: by the version)
  uint32_t Version = kJournalVersion;       // decoded: which sum checks the batches' bodies
};

struct BatchHead {
  uint64_t Salt;
  uint32_t Entries;
  uint32_t BodyBytes;
  uint32_t BodyChecksum;
};

struct EntryHead {
  uint8_t File;
  uint32_t Length;
  int64_t Offset;
};

// The journal's 32-bit checksum (little-endian words; the same on every host of that order).
uint32_t Checksum32(const uint8_t* bytes, size_t count);

// The checksum of a batch's body in a journal of the version: for version 3 four independent
// lanes of 8-byte words (so that a long body costs a quarter of the multiplies' latency), combined
// at the end; before, Checksum32.
uint32_t BodyChecksum(uint32_t version, const uint8_t* bytes, size_t count);

void EncodeJournalHeader(const JournalHeader& header, uint8_t out[kJournalHeaderSize]);
// Written as version 4 in state 2, else as version 3. False when the bytes (count of them, at
// most kJournalHeaderSize) are not a header of versions 1 to 4 with a matching checksum.
bool DecodeJournalHeader(const uint8_t* in, size_t count, JournalHeader& header);
void EncodeBatchHead(const BatchHead& head, uint8_t out[kBatchHeadSize]);
bool DecodeBatchHead(const uint8_t in[kBatchHeadSize], BatchHead& head);
void EncodeEntryHead(const EntryHead& head, uint8_t out[kEntryHeadSize]);
void DecodeEntryHead(const uint8_t in[kEntryHeadSize], EntryHead& head);

}  // namespace kestro::internal
