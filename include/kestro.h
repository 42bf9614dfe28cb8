/* kestro.h: the interface of the KESTRO record and index file manager.

   An application keeps fixed-length records in a data file (.MDA) and up to eight B-tree key
   indexes over them in an index file (.MIN); the pair is a file block. Every operation reports
   through one library-wide status pair, read afterwards with BTOK, BTERROR and BTERRORCLASS.

   Strings are length-prefixed: byte 0 holds the length, the bytes follow. A by-value string is
   copied on entry and only its first min(length, maximum) bytes are read. A var key buffer is
   always a KeyString of 51 bytes. Compiles as C11 and as C++. */
#ifndef KESTRO_H
#define KESTRO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Task Task;           /* opaque */
typedef struct FileBlock FileBlock; /* opaque */
typedef Task* TaskHandle;
typedef FileBlock* FileBlockHandle;
typedef unsigned char KeyString[51]; /* [0] = length, then up to 50 key bytes */

/* Error classes, as BTERRORCLASS returns them. */
enum {
  ErrorClassNone = 0,
  ErrorClassKeyResult = 1, /* 10200..10299: a normal answer of a key operation */
  ErrorClassFailure = 4
};

/* Error codes. */
enum {
  ErrPathNotFound = 9900,
  ErrTooManyFiles = 9901,
  ErrFileNotFound = 9903,
  ErrBadHandle = 9904, /* also: a null handle, or one the library does not (or no longer) know */
  ErrBlockTooLarge = 9905,
  ErrOpenFailed = 9915,
  ErrNoPageMemory = 10000,
  ErrKeyCountRange = 10050,
  ErrKeyDescLength = 10051,
  ErrRecordLengthRange = 10052, /* a record length below 1 reached create, rebuild or open */
  ErrKeyDescInvalid = 10055,
  ErrTooManyKeysInFile = 10060,
  ErrShortRead = 10070,
  ErrShortWrite = 10075,
  ErrNoFileBlockMemory = 10100,
  ErrFileNamesClash = 10110, /* a block with keys whose data and index file would get one name
                                (the name cut to 79): create, open and rebuild refuse it */
  ErrIndexLayout = 10120,
  ErrIndexTooDeep = 10130, /* an insertion would grow a sixth level (nothing changed), or a
                              damaged index is deeper than the five levels a cursor records */
  ErrDosIo = 10140,
  ErrInvalidOpenMode = 10150,
  ErrCloseFailed = 10160,
  ErrKeyNumberRange = 10170,
  ErrLockNotHeld = 10180, /* KestroUnlock without a KestroLock of the calling thread to undo */
  ErrRecordNumber = 10193,
  ErrRecordFree = 10195, /* BTDELETEREC or BTPUTREC of a record that is on the free chain */
  ErrKeyNotFound = 10200,
  ErrNoKeyAtOrAfter = 10210,
  ErrDeleteKeyNotFound = 10220,
  ErrDuplicateKey = 10230,
  ErrNoNextKey = 10250,
  ErrNextCursorInvalid = 10255,
  ErrNoPrevKey = 10260,
  ErrPrevCursorInvalid = 10265,
  ErrKeyRefNotFound = 10270,
  ErrRankRange = 10280,
  ErrCreateCloseFailed = 10320,
  ErrJournalDamaged = 10330, /* the journal beside the file block is damaged or cut short: the
                                open (or rebuild) is refused and nothing is changed */
  ErrJournalForeign = 10331, /* the journal beside the file block was made for other files */
  ErrCommitTagLength = 10332, /* a commit tag longer than KestroCommitTagMax bytes, or a tag
                                 length without its bytes */
  ErrCommitTagNoJournal = 10333 /* a tagged commit of a file block that is not open for writing
                                   with the rollback journal, which alone can keep the tag */
};

/* Status. */
bool BTOK(void);
int16_t BTERROR(void);
int16_t BTERRORCLASS(void);

/* Tasks. */
void BTNEWTASK(TaskHandle* task, const unsigned char* dataPath, uint16_t reserved);
void BTSETOPENMODE(TaskHandle task, uint16_t mode);
uint16_t BTGETOPENMODE(TaskHandle task);
void BTDISPOSETASK(TaskHandle* task);

/* File blocks. */
void BTNEWFILEBLOCK(FileBlockHandle* fb, TaskHandle task, const unsigned char* name,
                    int16_t recordLength, int16_t keyCount, const unsigned char* keyDescription);
void BTLOCKFILEBLOCK(FileBlockHandle fb);
void BTUNLOCKFILEBLOCK(FileBlockHandle fb);
void BTLOCKALLOPENFILEBLOCKS(int32_t reserved);
void BTUNLOCKALLOPENFILEBLOCKS(int32_t reserved);

void BTCREATEFILEBLOCK(FileBlockHandle fb);
void BTOPENFILEBLOCK(FileBlockHandle fb);
void BTOPENREBUILD(FileBlockHandle fb);
/* BTCLOSEFILEBLOCK writes every changed page and header back, syncs the data file and then the
   index file, and closes both. When a write or a sync fails it reports 10160 and leaves the file
   block open, with everything it could not write still held, so that a second BTCLOSEFILEBLOCK
   (or BTDISPOSEFILEBLOCK, which gives up what is left) writes the rest; when only closing a file
   fails, the file block is closed and the close reports 10160. */
void BTCLOSEFILEBLOCK(FileBlockHandle fb);
void BTCLOSEEACHFILEBLOCK(int32_t ignored);
void BTDISPOSEFILEBLOCK(FileBlockHandle* fb);

/* Records. BTADDREC writes *n only when the record was added; after a failure *n holds what the
   caller put there. A record on the free chain (deleted, not yet added again) is refused by
   BTDELETEREC and BTPUTREC with ErrRecordFree, changing nothing; BTGETREC reads it as it lies,
   its first 4 bytes holding the chain's link. To know which records are free, the first record
   operation after an open that needs it reads the chain's links once (4 bytes per free record);
   a chain found damaged (a link outside the records, a record met twice, more links than the
   free count) fails that operation with ErrDosIo, changing nothing, until BTOPENREBUILD. */
void BTADDREC(FileBlockHandle fb, int32_t* n, const void* buffer);
void BTGETREC(FileBlockHandle fb, int32_t n, void* buffer);
void BTPUTREC(FileBlockHandle fb, int32_t n, const void* buffer);
void BTDELETEREC(FileBlockHandle fb, int32_t n);
void BTGETBLOCK(FileBlockHandle fb, int32_t first, int32_t count, void* buffer, int32_t* got);
void BTGETRECORDINFO(FileBlockHandle fb, int32_t n, int32_t* offset, int32_t* length,
                     int16_t* handle);
int32_t BTUSEDRECS(FileBlockHandle fb);
int32_t BTFREERECS(FileBlockHandle fb);
int32_t BTLASTREC(FileBlockHandle fb);

/* Keys. A var key (and its dataRef) is written only when the operation delivers an entry; an
   outcome without one leaves every byte of it as the caller left it (BTFINDKEY and BTSEARCHKEY
   set dataRef to 0 first, as their lookups define), but for one change: an operation that looks
   the caller's key up in the index (BTSEARCHKEY, BTFINDKEYANDREF, BTSEARCHKEYANDREF, and
   BTNEXTKEY and BTPREVKEY when the cursor is not valid, as after an insertion, a deletion or an
   open) shortens it in place to the index's key length whatever it then finds: a length byte
   above the key length becomes the key length, and no key byte is written. BTADDKEY, BTDELETEKEY
   and BTDELETEALLKEYS on a file block that is not open fail with ErrBadHandle and change nothing.
 */
void BTFINDKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef, const unsigned char* key);
void BTSEARCHKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef, unsigned char* key);
void BTADDKEY(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef, const unsigned char* key);
void BTDELETEKEY(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef, const unsigned char* key);
void BTCLEARKEY(FileBlockHandle fb, int16_t keyNumber);
void BTNEXTKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef, unsigned char* key);
void BTPREVKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef, unsigned char* key);
void BTFINDKEYANDREF(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef, unsigned char* key,
                     int16_t mode);
void BTSEARCHKEYANDREF(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef, unsigned char* key);
bool BTKEYEXISTS(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef, const unsigned char* key);
int32_t BTUSEDKEYS(FileBlockHandle fb, int16_t keyNumber);
void BTDELETEALLKEYS(FileBlockHandle fb, int16_t keyNumber);
void BTKEYTORANK(FileBlockHandle fb, int16_t keyNumber, int32_t dataRef, const unsigned char* key,
                 int32_t* rank);
void BTRANKTOKEY(FileBlockHandle fb, int16_t keyNumber, int32_t* dataRef, unsigned char* key,
                 int32_t rank);

/* Library exit entry: returns 1 and does nothing else. */
int16_t WEP(int16_t reserved);

/* Extensions. */

/* Figures of the file formats that tools need to read the files beside the library: the data
   file's header area, the items a page holds at most, the longest key, the most keys. */
enum {
  KestroDataHeaderBytes = 256,
  KestroPageCapacity = 62,
  KestroMaxKeyLength = 50,
  KestroMaxKeys = 8
};

/* Threads. Every operation runs under one library-wide lock, but the status pair is library-wide
   too: between a thread's operation and its BTOK another thread's call may change the pair. A
   thread that holds the lock (it is recursive) across the operation and the readers of the pair
   reads its own outcome:  KestroLock(); BTADDKEY(...); ok = BTOK(); KestroUnlock();
   Every KestroLock must be matched by a KestroUnlock on the same thread. A KestroUnlock with no
   KestroLock of the calling thread left to undo releases nothing and fails with ErrLockNotHeld
   (reported, like every outcome, once no other thread holds the lock). */
void KestroLock(void);
void KestroUnlock(void);

/* Durability. Changed pages and headers reach the files when a page buffer is reused and at a
   close; between those points the files on disk are not a consistent pair (BTOPENREBUILD makes
   them one again, at the cost of the free chain and of every key). With the rollback journal
   (KestroSetJournal) the open after a crash rolls them back to the last commit instead. */

/* Writes every changed page and both headers of an open file block back while its files stay
   open, and syncs both files when sync-on-close is on. From this point a plain BTOPENFILEBLOCK
   of the files (after a crash, say) shows exactly the file block as it stands now, as long as
   nothing changes it afterwards: a later change that reaches the files (a record written, a page
   written back when its buffer is reused) makes them inconsistent again until the next flush or
   close. The pool keeps the file block's pages, now clean, for the work that follows. Status:
   success, or the code of the first step that failed (the file block stays open; what was not
   written back is still held and a later flush or close tries again). A file block that is not
   open: success, nothing written. */
void KestroFlushFileBlock(FileBlockHandle fb);

/* On (the default): BTCLOSEFILEBLOCK, BTCREATEFILEBLOCK, BTOPENREBUILD and KestroFlushFileBlock
   flush each file to the device after its last write (fdatasync), and a create or rebuild that
   makes a file flushes its directory too; a failed flush fails the operation (a close with
   10160, the others with the flush's code, 10140 for a device error). Off: the files reach the
   device when the system writes them, so a power loss can lose a closed file block; for benchmarks
   and bulk jobs that can redo their work. Library-wide; leaves the status pair untouched. */
void KestroSetSyncOnClose(bool on);

/* Rollback journal. Off by default here (the C++ layer and the tool turn it on). On, an open for
   writing guards the file block's files with a journal beside them (the data file's name with
   the extension "MJL"): before a page, a header or a record that existed at the last commit is
   overwritten, its committed image is in the journal and the journal is synced. A commit is
   KestroFlushFileBlock or a BTCLOSEFILEBLOCK that succeeds: both files are synced, data file
   first, then the journal is emptied (and a close deletes it). A commit that holds many records
   deleted or rewritten since the last one (64, or 16,384 when commits sync) journals their new
   bytes instead, and writes them after a journal header that names the files it leaves: a crash
   after that header finishes the commit at the next open, and a failure after it is reported and
   finished by the next write, flush or close. Opening, or rebuilding, a file
   block whose journal is live rolls it back first, whether or not this file block has the
   journal on: after a crash, a kill or a power loss with writes lost, torn or reordered, a plain
   open shows exactly the last commit, and every record added after it is gone. The rollback cuts
   both files back to their lengths at that commit (the first write past a file's committed
   length after a commit makes the journal live first: one header write and one sync of the
   journal), so the files are as that commit left them and a check of the lengths against the
   headers finds them clean. (Without the journal a record is in the data file when BTADDREC
   returns, and BTOPENREBUILD recovers every such record after a crash.) A rollback that fails
   (ErrJournalDamaged, ErrJournalForeign, or the code of a failed read, write or cut) leaves the
   journal and the files as they were, so that the next open tries again; a journal that cannot
   be made sense of must be moved away by hand (the files then show what reached them). An open
   of any access mode rolls back a live journal before it reads: while another open holds the
   journal (a writer with the journal that has changed the files since its last commit) or the
   files, it is refused with ErrOpenFailed and touches nothing; one that cannot open the files
   for writing fails with that open's code and leaves them as they are. With
   sync-on-close off the journal still protects against a killed process, not against a power
   loss. While the journal is on, overwrites since the last commit may still be held in memory:
   an application that reads or writes the data file itself (through BTGETRECORDINFO's handle)
   sees the state of the last write-through and must not write. KestroSetJournal takes effect at
   the next open (BTOPENFILEBLOCK, or the open that ends BTOPENREBUILD); it resets the status pair,
   or fails with ErrBadHandle. KestroGetJournal leaves the pair alone. */
void KestroSetJournal(FileBlockHandle fb, bool on);
bool KestroGetJournal(FileBlockHandle fb);

/* Commit tag. A file block open for writing with the journal on may attach a small opaque tag
   (up to KestroCommitTagMax bytes: a loader's input position, say) to a commit:
   KestroFlushFileBlockTagged is KestroFlushFileBlock, and the tag is written in the journal
   header write that is the commit point, so the tag and the commit reach the device together.
   KestroGetCommitTag then tells the tag of the last commit of the files:
   - after a tagged flush that succeeded: its tag;
   - after an open (or rebuild) of files left by a crash, whatever the crash left (a kill or a
     power loss before, during or after later changes, tagged or not): the tag of the last commit,
     the one the rollback returned to, and none when that commit had no tag;
   - after an untagged commit (KestroFlushFileBlock, or a close that succeeds): none. A clean close
     leaves no tag behind, so a later open tells none.
   The tag outlives a rollback: it stays in the journal file (as a header that rolls nothing back)
   until the next commit, so a second crash before that still tells it. An open for writing with
   the journal off tells the kept tag too, but removes it from beside the files, whose changes it
   does not guard: its first commit and every later open tell none (not so when its open mode
   lets other opens write the files, whose journal it may be).
   KestroFlushFileBlockTagged refuses, before it writes anything, a length above the maximum, or
   above 0 with a null tag (ErrCommitTagLength), and a file block that is not open for writing
   with the journal on (ErrCommitTagNoJournal); otherwise it reports as KestroFlushFileBlock does,
   and a commit that fails keeps the tag that was in force. A length of 0 is an untagged flush. */
enum { KestroCommitTagMax = 64 };
void KestroFlushFileBlockTagged(FileBlockHandle fb, const void* tag, int32_t length);
/* The length of the last commit's tag (0: none, or fb is not a file block) and, in tag, its first
   min(length, capacity) bytes; tag may be null when capacity is 0. Leaves the pair alone. */
int32_t KestroGetCommitTag(FileBlockHandle fb, void* tag, int32_t capacity);

/* Page pool. Every file block of every task shares one pool of page buffers, least recently used
   first out, changed pages written back lazily. The default is 10 buffers. */

enum {
  ErrPoolSizeRange = 10010, /* a page pool size below 10 buffers, or below their bytes */
  ErrPoolInUse = 10011      /* the pool size was asked to change while a file block is open */
};

/* Sets the number of page buffers (at least 10). Allowed only while no file block is open, before
   the first task too; the size is kept until it is changed again. A pool that exists is rebuilt
   at the new size and its buffers, which hold no page of an open file block, are released. Reports
   through the status pair: ErrPoolSizeRange below 10, ErrPoolInUse while a file block is open,
   ErrNoPageMemory when the buffers would exceed the machine's memory or an allocation fails; in
   each of these cases nothing changes and the old pool stays in use. The first ten buffers are
   allocated with the pool, the others as pages first need them, so memory follows use; an
   operation that needs a new buffer when memory has run out fails with ErrNoPageMemory before it
   changes anything. */
void KestroSetPagePoolSize(int32_t buffers);
/* The number of page buffers in force (or to be built by the first task). Leaves the pair alone. */
int32_t KestroGetPagePoolSize(void);
/* Bytes of memory one page buffer takes, its bookkeeping included: divide a memory budget by it
   to get a pool size. */
int32_t KestroPageBufferBytes(void);
/* Sets the page pool by the memory its buffers may take, bookkeeping included, instead of by
   their number. The first ten buffers take any page, as above; every other buffer is sized to
   the page it is first built for: the slot's 62 x (L + 13) + 10 bytes for keys of length L, and
   about 770 bytes of bookkeeping and of a digest of the page's keys and links, so 64 MiB holds
   about 23,200 pages of 20-byte keys where a pool of 64 MiB given in buffers holds 14,430.
   Everything else is as for KestroSetPagePoolSize: the same
   times it is allowed, ErrPoolSizeRange below 10 x KestroPageBufferBytes(), ErrPoolInUse while a
   file block is open, ErrNoPageMemory beyond the machine's memory, and in each case nothing
   changes; memory follows use; the pool is kept until it is set again, in bytes or in buffers.
   A buffer built for a shorter key's page that later takes a longer key's page gets memory of
   its own for it: a pool shared by indexes of different key lengths can take more than `bytes`,
   by up to the difference of the two pages per buffer. KestroGetPagePoolSize then gives the most
   buffers the pool can build. */
void KestroSetPagePoolBytes(int64_t bytes);
/* The bytes set by KestroSetPagePoolBytes; 0 while the pool is given in buffers. Leaves the pair
   alone. */
int64_t KestroGetPagePoolBytes(void);

/* Record cache. Reads of records (BTGETREC) are served from memory: whole 4 KiB blocks of the
   data files, of at most `bytes` in all for every file block (0, the default: none; the memory is
   taken as blocks are first read). A data file takes part only while its open mode denies writing
   to others (sharing "deny both" or "deny write", as the default open mode 18 does), so no other
   open can change what the cache holds. Writes still go to the file at once (a record whose add
   returned is in the file, as without the cache) and then into the blocks they cover, unless
   write-behind is on (below); closing a file block lets its blocks go. When the cache is full a
   block not read lately makes room. Allowed only while no file block is open, before the first
   task too: ErrPoolSizeRange below 0, ErrPoolInUse while a file block is open, ErrNoPageMemory
   beyond the machine's memory; in each case nothing changes.
   Where the file system enforces the sharing locks (as local Linux file systems do), no other
   open of the library can write the data file, and a record read from memory makes no system
   call. A program that ignores the sharing mode and writes the file anyway is outside what the
   library can see without asking the system on every read: a record it rewrote, or a block it
   cut off or grew, may be served from memory as this file block left it until the block leaves
   the cache. A read that goes to the file and finds the length other than the one this file
   block left fails with ErrDataFileChanged. On a file system without sharing locks, where any
   open may write, every read served from memory first asks the system for the file's length
   (one lseek) and fails with ErrDataFileChanged when another program shortened or grew the
   file. From then on the file block reads that data file from the file only (records written
   behind are written back at that moment). A rewrite in place that keeps the length is seen by
   neither check. */
enum {
  ErrDataFileChanged = 10340 /* another program changed the data file's length beneath the
                                record cache */
};
void KestroSetRecordCacheSize(int64_t bytes);
/* The record cache's size in force. Leaves the pair alone. */
int64_t KestroGetRecordCacheSize(void);

/* Write-behind, for bulk work (off by default). On, a file block's record writes (BTADDREC,
   BTPUTREC, and the link BTDELETEREC writes) change the record cache's block in memory only, when
   the cache holds the block or the record lies past the end of the data file; other writes go
   through as without it. The records reach the data file when KestroFlushFileBlock or
   BTCLOSEFILEBLOCK writes them back (before any page and before the syncs), or when the cache
   gives the block's room to another. Without a record cache, or for a data file the cache takes
   no part in, every record is written through.
   What a crash can lose: every record added, rewritten or deleted since the last flush or close
   (as LMDB loses a transaction not committed). With the rollback journal an open after the crash
   shows the last commit, as always; without it the files may disagree after the crash (the index
   may name records that never reached the data file) until BTOPENREBUILD. Every read through the
   library (BTGETREC, BTGETBLOCK, the free chain) sees the records held; an application that reads
   the data file itself through BTGETRECORDINFO's handle sees them only after a flush.
   A write-back that fails loses nothing: its records stay held and the operation reports the
   write's code (a flush or close as it reports any failed write, an operation that needed the
   room as it reports its own failed write). Takes effect at once on an open file block and at every later
   open; turning it off writes what is held back first, and when that fails it stays on and the
   status holds the write's code. Resets the status pair, or fails with ErrBadHandle. */
void KestroSetWriteBehind(FileBlockHandle fb, bool on);
/* Whether write-behind is asked for. Leaves the pair alone. */
bool KestroGetWriteBehind(FileBlockHandle fb);

/* Counters of the page pool since the library was loaded or last reset: page requests found in
   the pool (hits), requests that read the page from the index file (misses), and pages written
   back to the index file (writeBacks). A new page bound to a buffer counts as neither. The
   getter and the reset leave the status pair alone. */
typedef struct {
  int64_t hits, misses, writeBacks;
} KestroPoolCounters;
void KestroGetPoolCounters(KestroPoolCounters* counters);
void KestroResetPoolCounters(void);

/* Sorted index build: fills an empty key index from entries given in any order, far faster
   than one BTADDKEY per entry, and with full pages. The library sorts the entries with bounded
   memory: up to a budget in memory, beyond it in sorted runs written to temporary files beside
   the index file (its name with the extension "~" + key digit + one character, made new, never
   over an existing file) and merged at the end. It then writes the pages bottom-up: the leaves
   from the left, each holding fillItems items except the last two, which share the rest so
   that both hold at least 31; each level above the same way, with its counts; the key header
   last. The result is an index like any other: every later BTADDKEY and BTDELETEKEY works on it.

     KestroIndexBuild* build = KestroBeginIndexBuild(fb, 2, NULL);
     for (...) KestroAddBuildEntry(build, record, key);
     KestroFinishIndexBuild(build, NULL, NULL);
     KestroDisposeIndexBuild(&build);           always; removes the temporary files

   Failures (each reported through the status pair, the build's calls resetting it first):
   ErrIndexNotEmpty when the index holds an entry at the start or at the finish; ErrDuplicateKey
   when two entries the build keeps are equal in the index's order (the same key in an index
   without duplicates, the same key and record in one with); ErrNoSortMemory when the sort's
   memory cannot be had; ErrIndexTooDeep beyond five levels or 2^31 - 1 entries; a DOS code when
   a temporary file or a page cannot be written or read. A failure of any step leaves the index
   empty and sound; a failed KestroAddBuildEntry fails the build, and every later call on it
   (KestroFinishIndexBuild included) reports the same code. An empty index whose pages were freed
   one by one has its free chain given up, as BTDELETEALLKEYS does, when the build writes it.
   The callbacks run inside the library's lock and must not call the library. */

enum {
  ErrIndexNotEmpty = 10300, /* a sorted build was asked for an index that holds entries */
  ErrNoSortMemory = 10301   /* no memory for the sort of a sorted build */
};

typedef struct KestroIndexBuild KestroIndexBuild; /* opaque */

typedef struct {
  int32_t fillItems;   /* items per page, 31..62; 0 (or any other value) means 62, full pages */
  int64_t memoryBytes; /* entries held in memory before runs go to temporary files; 0 means
                          256 MiB; at least 16 KiB is used. About KeyLength + 21 bytes each. */
} KestroIndexBuildOptions;

/* Starts a build of key index keyNumber of an open file block; options may be NULL. NULL when
   refused: ErrBadHandle, ErrKeyNumberRange, ErrIndexNotEmpty, ErrNoSortMemory. */
KestroIndexBuild* KestroBeginIndexBuild(FileBlockHandle fb, int16_t keyNumber,
                                        const KestroIndexBuildOptions* options);
/* Adds one entry. The key is copied, cut to 50 bytes, then to the index's key length. */
void KestroAddBuildEntry(KestroIndexBuild* build, int32_t dataRef, const unsigned char* key);

/* The entries that stand in the way of a unique index: calls visit for every entry that is
   equal to another one in the index's order, in that order, numbering the groups of equal
   entries 1, 2, ...; the key is length-prefixed. Within a group the records ascend. */
typedef void (*KestroBuildVisit)(void* context, int32_t group, int32_t dataRef,
                                 const unsigned char* key);
void KestroListBuildDuplicates(KestroIndexBuild* build, KestroBuildVisit visit, void* context);

/* Writes the index. keep (may be NULL: every entry) is asked about every entry, in order and
   perhaps more than once, and must give the same answer each time; an entry it refuses is left
   out. On success the index holds the entries kept and the cursor is cleared. */
typedef bool (*KestroBuildFilter)(void* context, int32_t dataRef, const unsigned char* key);
void KestroFinishIndexBuild(KestroIndexBuild* build, KestroBuildFilter keep, void* context);

/* Ends a build, finished or not: removes its temporary files and frees it; *build becomes NULL.
   Reports the first file that could not be removed (it then stays behind), else success. */
void KestroDisposeIndexBuild(KestroIndexBuild** build);

/* Checks every invariant of key index keyNumber of an open file block: entry order, page occupancy
   (31..62 items, the root 1..62), equal leaf depth, exact subtree counts, KeyTotal, and that no
   page is reachable twice. Returns true when the index is sound; otherwise writes a one-line reason
   into message (at most size bytes, NUL-terminated). Leaves the status pair, the cursor and the
   order of the page ring as they were (a page not in the ring is read into a scratch page). */
bool KestroVerifyIndex(FileBlockHandle fb, int16_t keyNumber, char* message, size_t size);

/* The constant's name of an error code ("ErrKeyNotFound"), or "" for 0 and for a code not in the
   table; and a short English description of it for people. Static strings. */
const char* KestroErrorName(int16_t code);
const char* KestroErrorText(int16_t code);

/* Examination extensions, for tools that check and repair file blocks without knowing the
   on-disk layouts. None of them changes the status pair, a cursor or the order of the page ring;
   each returns false (and fills nothing) for a handle the library does not know. */

/* A file block's geometry as the library holds it in memory. The names are the host paths of the
   data and index files (NUL-terminated). */
typedef struct {
  uint8_t isOpen;       /* 1 while the files are open */
  int8_t fileKeyCount;  /* keys in force for the files (0 before the first create or open) */
  int16_t recordLength; /* as declared */
  int8_t keyCount;      /* as declared */
  int32_t rowSize;      /* bytes per index row */
  int32_t rowCount;     /* rows 0..rowCount of the index file are in use */
  char dataName[256];
  char indexName[256];
} KestroFileBlockInfo;
bool KestroGetFileBlockInfo(FileBlockHandle fb, KestroFileBlockInfo* info);

/* One section as held in memory: 0 is the records of the data file, 1..8 the key indexes. The key
   fields (root..sectionOffset) are 0 for section 0. Sections above the file's key count are
   refused. Of an open file block these are the current values; of a closed one, those of its
   last open or close (or of the header read by an open that failed later). */
typedef struct {
  int32_t firstFree; /* head of the free chain, -1 when empty */
  int32_t freeCount;
  int32_t slotCount; /* highest slot (record or page) number ever allocated */
  int32_t slotSize;  /* record length, or the page slot size of a key */
  int32_t root;      /* page number of the root, 0 when the index is empty */
  int32_t keyTotal;
  uint8_t allowDuplicates;
  int8_t keyLength; /* 1..50 */
  int32_t sectionOffset;
} KestroSectionInfo;
bool KestroGetSectionInfo(FileBlockHandle fb, int16_t section, KestroSectionInfo* info);

/* Reads the 4-byte free-chain link kept at the start of slot `slot` of a section of an open file
   block: the next free record (section 0) or page (key section), -1 at the end of a chain. The
   slot need not be free; its first 4 bytes are returned as they lie. False when the slot lies
   outside the file or the read fails. */
bool KestroReadSlotLink(FileBlockHandle fb, int16_t section, int32_t slot, int32_t* next);

/* Page `page` of key index keyNumber of an open file block, decoded: from the ring when it is there
   (the version the library works with), else read from the index file. False when the page
   number lies outside 1..slotCount, or the slot cannot be read or holds an item count outside
   0..62; items above itemCount are zero. */
typedef struct {
  int32_t dataRef;
  int32_t child;
  int32_t subtreeCount;
  uint8_t keyLength; /* as stored; at most 50 */
  uint8_t key[50];
} KestroPageItem;
typedef struct {
  int16_t itemCount;
  int32_t child0;
  int32_t child0Count;
  KestroPageItem items[62]; /* items[0] is the page's first item */
} KestroPageInfo;
bool KestroReadPage(FileBlockHandle fb, int16_t keyNumber, int32_t page, KestroPageInfo* info);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_H */
