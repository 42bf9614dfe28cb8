// The rollback journal beside a file block's files (the data file's name with the extension
// "MJL"). While it guards the files, a write over bytes that existed at the last commit is held
// in memory until the committed image of those bytes is in the journal and the journal is
// synced; writes past a file's committed length go straight to the file once the journal is live
// (its header, synced, names the committed lengths), and a rollback truncates them away. A commit
// syncs the files, then makes the journal not live. Opening files whose journal is live writes
// every saved image back and truncates the files to their committed lengths, so a crash at any
// point leaves what the last commit left, lengths included. (A commit holding many overwrites
// journals their new bytes instead and writes them after its commit point; opening files whose
// journal holds such a commit finishes it.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "dosfile/commit_tag.h"
#include "dosfile/dos_file.h"
#include "dosfile/journal_format.h"

namespace kestro::internal {

// The most bytes of overwrites held in memory before they are journaled and written through in
// the middle of an operation. Defined in api/library_state.cpp; a test hook changes it.
extern size_t JournalHoldLimit;
// The fewest held overwrites a commit writes forward (-1: by whether commits sync the files).
// Defined in api/library_state.cpp; a test hook changes it.
extern int64_t JournalForwardRuns;

// What the DOS operations do on a guarded file. A write reports as DosWriteAt does (and
// for memory the journal could not get, ErrNoFileBlockMemory); a read is patched with the writes
// the journal holds. image, when not null, is what the file holds at [position, position +
// count) before the write, as its readers see it (the record cache's bytes): where no overwrite
// the journal holds lies under it, that is the last commit's image, and the journal keeps it
// instead of reading it back at the spill.
void JournaledWrite(DosFile& file, int64_t position, size_t count, const void* bytes,
                    const void* image = nullptr);
void PatchRead(const DosFile& file, int64_t position, size_t moved, void* bytes);
// Before a guarded file's length is set to length (a growth that writes nothing): the journal is
// made live when the file grows past its committed length. Status set when it cannot be.
void JournaledGrowth(DosFile& file, int64_t length);

// The journal of a data file: its name with the extension "MJL"; false when the data file's name
// does not end in ".MDA" (a name cut to 79 characters), so no journal name can be made from it.
bool JournalNameFor(const DosFile& data, DosFile& journal);

// Rolls back a live journal beside the files (which are closed; index is null for a file block
// without keys): every saved image is written back, the files are truncated to their committed
// lengths and synced, and the journal is emptied and removed. No journal, an empty one: nothing
// happens. A journal that is damaged or cut short gives ErrJournalDamaged, one made for other
// files ErrJournalForeign, and a failed read, write or sync its own code; the journal then stays
// as it was (live), so that the next open tries again.
// The journal is first read shared as openMode shares; only a live one is opened to be rolled
// back, which keeps every other open of the three files out while it runs.
// tag is the tag of the last commit the journal tells (a live one, or a committed header kept
// for it); after a rollback to a tagged commit the journal stays, not live, keeping the tag.
void RecoverJournal(const DosFile& data, const DosFile* index, bool sync, uint8_t openMode,
                    CommitTag& tag);
// Deletes the journal beside files that are about to be made anew; nothing when there is none.
void RemoveJournal(const DosFile& data);

// Starts guarding open files, whose contents now are the committed state, that of a commit
// tagged last (Length 0: untagged). Null (status set) when the journal's name cannot be made or
// no memory is left.
JournalState* AttachJournal(DosFile& data, DosFile* index, bool sync, const CommitTag& last);
// Journals (one write, one sync) and writes through every overwrite the journal holds, with the
// images handed over since the last spill. In a commit that writes forward (PlanJournalCommit),
// its first spill journals the images wanted and leaves the overwrites held.
void SpillJournal(JournalState* journal);
// Before a commit's first spill: whether the commit writes the overwrites held forward (there are
// many of them, whose committed images would have to be read) rather than journal their images.
void PlanJournalCommit(JournalState* journal);
// After a commit's write-backs, before the files are synced: the overwrites held are journaled,
// by their images and written through (SpillJournal), or, in a commit that writes forward, by
// their new bytes, synced, to be written after its commit point (CommitJournal).
void JournalHeldForCommit(JournalState* journal);
// A range of a guarded file about to be overwritten (by a commit's write-back): the next spill
// reads its committed image first, with the others wanted, in few reads, so that the write after
// it goes straight to the file instead of being held. Nothing when the range is journaled already.
void WantCommittedImage(DosFile& file, int64_t position, size_t count);
// Hands the journal the bytes a guarded file holds now at [position, position + count), as its
// readers see them, for its next batch, before a write changes them (from memory: no spill reads
// them again). Taken only where no overwrite the journal holds lies under them, so that what is
// taken is what the last commit left (or bytes an earlier entry already journals, which the
// rollback writes back after it); nothing when the range is journaled already. Memory only, or an
// unsynced append to the journal file; leaves the status pair alone.
void GiveCurrentImage(DosFile& file, int64_t position, size_t count, const void* bytes);
// After both files are synced: the journal's header is made not live in one write (synced),
// keeping tag when it has one, and what the files hold now is the committed state. On failure
// the journal stays as it was, describing the last commit and its tag. A commit writing forward
// first writes its header (state 2, synced: the commit point), then the overwrites it holds, and
// syncs the files; a failure from its header on leaves it pending, and the next write to the
// files, spill or commit finishes it first.
void CommitJournal(JournalState* journal, bool sync, const CommitTag& tag);
// The tag of the last commit the guarded files show: the last one made, whether its flush
// returned it or a later write finished it after its commit point.
const CommitTag& LastCommitTagOf(const JournalState* journal);
// Stops guarding the files and frees the state; the journal file is closed, and deleted when
// committed (so that nothing is left to roll back). Leaves the status pair alone.
void DetachJournal(JournalState*& journal, bool committed);

// Shared by the commit (journal.cpp) and the rollback (journal_rollback.cpp).
constexpr uint8_t kJournalOpenMode = 0x12;  // the journal's opens: read and write, others denied
constexpr int64_t kFingerprintBytes = 4096;
// The fingerprint of a file: the checksum of its first min(4096, length) bytes.
uint64_t FingerprintOf(const uint8_t* bytes, size_t count);
// Makes the journal not live, in one write of its header (synced): zeros, or with a tag a
// committed header that keeps it. This write is the commit point (but for a commit writing
// forward, whose header was).
void WriteNotLive(DosFile& journal, JournalHeader header, const CommitTag& tag, bool sync);

}  // namespace kestro::internal
