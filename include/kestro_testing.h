/* kestro_testing.h: fault injection and I/O counters for tests. Built into the ordinary library
   and free when unarmed, so a test links exactly what an application links. */
#ifndef KESTRO_TESTING_H
#define KESTRO_TESTING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  KestroDosCreate,
  KestroDosOpen,
  KestroDosClose,
  KestroDosDelete,
  KestroDosSeek,
  KestroDosRead,
  KestroDosWrite,
  KestroDosSync /* the flush of a file's data to the device, or of a directory's entries */
} KestroDosService;

/* Arms one fault: the next `skip` calls of `service` run normally, the one after fails. With
   dosError above 0 that call fails with this DOS error number (mapped as the operation maps it);
   with dosError 0 a read or write moves only half of the bytes asked for (a short transfer).
   One-shot. */
void KestroFailDos(KestroDosService service, int32_t skip, int16_t dosError);

/* The allocation after `skip` successful ones (Task, FileBlock, page buffer, or the set of a
   file block's free records) yields null; -1 disarms. */
void KestroFailAllocation(int32_t skip);

void KestroResetFaults(void);

/* Counts of DOS services performed since the last reset: one per seek, read and write service,
   and the bytes moved. A read or write at a position counts as one seek and one transfer,
   however it is done. syncs counts the flushes to the device (files and directories).
   lengthQueries counts the times the system was asked for a file's length without a service:
   the guard of a record read from the record cache where sharing locks are not enforced. */
typedef struct {
  int64_t seeks, reads, writes, bytesRead, bytesWritten;
  int64_t syncs;
  int64_t lengthQueries;
} KestroIoCounters;
void KestroGetIoCounters(KestroIoCounters* counters);
void KestroResetIoCounters(void);

/* Opens from now on behave as on a file system that offers no sharing locks (enforced = 0):
   nothing is announced or refused, and a data file in the record cache has each read served
   from memory guarded by a length query. 1, the default, restores the locks. */
void KestroSetSharingLocks(int enforced);

/* The most bytes of overwrites a rollback journal holds in memory before it journals and writes
   them in the middle of an operation (default 16 MiB); small values make tests exercise that. */
void KestroSetJournalHoldLimit(int64_t bytes);

/* The fewest overwrites held at a commit (of records deleted or rewritten since the last one)
   that the commit writes forward, journaling their new bytes instead of reading their committed
   images; -1, the default, takes 16,384 when commits sync the files and 64 when they do not. */
void KestroSetJournalForwardRuns(int64_t runs);

/* The crash recorder's tap. While an observer is set, the DOS layer hands it, in the order they
   happen, every write that moved bytes (where they went and the bytes themselves), every sync of
   a file, every file created or emptied by a create, every truncation (a length set, shorter or
   longer) and every deletion, so that a test can build the files a crash at any point would
   leave. Only what succeeded is handed over. The event and its bytes are valid during the call
   only. A null observer turns it off. */
typedef enum {
  KestroEventWrite,
  KestroEventSync,
  KestroEventCreate, /* the file exists and is empty */
  KestroEventTruncate,
  KestroEventDelete
} KestroDosEventKind;
typedef struct {
  KestroDosEventKind kind;
  const char* path;  /* the host path of the file */
  int64_t position;  /* a write: where its bytes went; a truncation: the new length */
  const void* bytes; /* a write: the bytes written */
  int64_t length;    /* a write: how many */
} KestroDosEvent;
typedef void (*KestroDosObserver)(const KestroDosEvent* event, void* context);
void KestroObserveDos(KestroDosObserver observer, void* context);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_TESTING_H */
