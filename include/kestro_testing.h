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
   however it is done. syncs counts the flushes to the device (files and directories). */
typedef struct {
  int64_t seeks, reads, writes, bytesRead, bytesWritten;
  int64_t syncs;
} KestroIoCounters;
void KestroGetIoCounters(KestroIoCounters* counters);
void KestroResetIoCounters(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_TESTING_H */
