// The eleven DOS file operations (and DosReadSome) on POSIX descriptors. Each DOS service is one
// helper here that consults its fault hook, counts itself and reports a DOS error number; the
// operations turn that number into the library code of their row of the mapping table.
#include "dosfile/dos_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dosfile/dos_errors.h"
#include "dosfile/dos_services.h"
#include "dosfile/faults.h"
#include "dosfile/file_names.h"
#include "dosfile/journal.h"
#include "dosfile/read_cache.h"
#include "dosfile/sharing.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {
namespace {

constexpr int64_t kLargestPosition = INT32_MAX;  // DOS positions are signed 32-bit
constexpr int kLargestHandle = INT16_MAX;

void Fail(DosOperation operation, int16_t dosError) {
  SetError(LibraryCodeFor(operation, dosError));
}

// An injected fault of 0 asks for a short transfer; a service that moves no bytes fails instead.
int16_t InjectedError(int16_t dosError) { return dosError == 0 ? kDosAccessDenied : dosError; }

int OpenRetrying(const HostName& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool IsDirectory(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The checks that make a new descriptor a DOS handle. Returns 0, or the DOS error after the
// descriptor was closed again; `enforced` tells whether the file system holds other opens to
// the claim.
int16_t AdoptDescriptor(int fd, const ShareClaim& claim, bool& enforced) {
  int16_t dosError = 0;
  enforced = false;
  if (IsDirectory(fd)) {
    dosError = kDosAccessDenied;  // a directory is not a file to DOS
  } else if (fd > kLargestHandle) {
    dosError = kDosNoHandle;  // does not fit in a Handle
  } else if (const SharingOutcome outcome = ClaimSharing(fd, claim);
             outcome == SharingOutcome::Conflict) {
    dosError = kDosAccessDenied;
  } else {
    enforced = outcome == SharingOutcome::Enforced;
  }
  if (dosError != 0) close(fd);
  return dosError;
}

// The outcome of one read or write service.
struct Transfer {
  int16_t DosError = 0;  // 0: the service succeeded (perhaps moving fewer bytes)
  size_t Moved = 0;
};

bool DiskFull(int hostError) {
  return hostError == ENOSPC || hostError == EFBIG || hostError == EDQUOT;
}

// One DOS read: at the current position when position is negative, else at position. Reads
// until count bytes or the end of the file; at least one host call, so a bad handle shows
// even for a count of 0.
Transfer ReadFromHost(int fd, void* buffer, size_t count, int64_t position) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  Transfer t;
  do {
    const size_t left = count - t.Moved;
    const ssize_t n = position < 0 ? read(fd, bytes + t.Moved, left)
                                   : pread(fd, bytes + t.Moved, left, position + t.Moved);
    if (n < 0) {
      if (errno == EINTR) continue;
      t.DosError = DosErrorForHandle(errno, fd);
      break;
    }
    if (n == 0) break;
    t.Moved += static_cast<size_t>(n);
  } while (t.Moved < count);
  return t;
}

// One DOS write. A full disk (or a file-size limit) is not an error: the write moves fewer
// bytes. A write of 0 bytes changes nothing.
Transfer WriteToHost(int fd, const void* buffer, size_t count, int64_t position) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  Transfer t;
  do {
    const size_t left = count - t.Moved;
    const ssize_t n = position < 0 ? write(fd, bytes + t.Moved, left)
                                   : pwrite(fd, bytes + t.Moved, left, position + t.Moved);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!DiskFull(errno)) t.DosError = DosErrorForHandle(errno, fd);
      break;
    }
    if (n == 0) break;
    t.Moved += static_cast<size_t>(n);
  } while (t.Moved < count);
  return t;
}

// One read or write service. An injected fault either fails it with its DOS error or, with
// error 0, lets it move only half of the bytes asked for.
template <typename HostTransfer>
Transfer RunService(KestroDosService service, const DosFile& file, size_t count,
                    HostTransfer&& host) {
  int16_t injected = 0;
  const bool faulted = FaultFires(service, injected);
  Transfer t;
  if (faulted && injected != 0) {
    t.DosError = injected;
  } else if (file.Handle < 0) {
    t.DosError = kDosInvalidHandle;
  } else {
    t = host(file.Handle, faulted ? count / 2 : count);
  }
  return t;
}

Transfer ReadService(const DosFile& file, void* buffer, size_t count, int64_t position) {
  const Transfer t = RunService(KestroDosRead, file, count, [&](int fd, size_t n) {
    return ReadFromHost(fd, buffer, n, position);
  });
  CountRead(t.Moved);
  return t;
}

// A file whose length is kept learns from every write how far it now reaches.
void NoteWrittenUpTo(DosFile& file, int64_t end) {
  file.HostLength = std::max(file.HostLength, end);
  file.Length = std::max(file.Length, file.HostLength);
}

// A write at the current position (position < 0) comes only from DosWrite, which forgets the
// length first.
Transfer WriteService(DosFile& file, const void* buffer, size_t count, int64_t position) {
  const bool observing = Observing();
  const bool lengthKept = file.HostLength >= 0 && position >= 0;
  int64_t at = position;  // where the bytes go, for the crash recorder
  if (observing && at < 0 && file.Handle >= 0) at = lseek(file.Handle, 0, SEEK_CUR);
  const Transfer t = RunService(KestroDosWrite, file, count, [&](int fd, size_t n) {
    return WriteToHost(fd, buffer, n, position);
  });
  CountWrite(t.Moved);
  if (lengthKept && t.Moved > 0) NoteWrittenUpTo(file, at + static_cast<int64_t>(t.Moved));
  if (observing && t.Moved > 0) Observe(KestroEventWrite, file.Name, at, buffer, t.Moved);
  return t;
}

// A file system that has nothing to flush for this kind of file says so with EINVAL or ENOTSUP;
// the data is then as durable as that file system makes it.
bool CannotSync(int hostError) { return hostError == EINVAL || hostError == ENOTSUP; }

// One sync service: the hook, the count, then the host's flush of fd (fdatasync for a file's
// data, fsync for a directory's entries). Returns 0 or the DOS error.
int16_t SyncService(int fd, bool directory) {
  CountSync();
  int16_t injected = 0;
  if (FaultFires(KestroDosSync, injected)) return InjectedError(injected);
  if (fd < 0) return kDosInvalidHandle;
  int result;
  do {
    result = directory ? fsync(fd) : fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  if (result == 0 || CannotSync(errno)) return 0;
  return DosErrorForHandle(errno, fd);
}

void ReportRead(const Transfer& t, size_t count) {
  if (t.DosError != 0) {
    Fail(DosOperation::Transfer, t.DosError);
  } else if (t.Moved < count) {
    SetError(ErrShortRead);
  }
}

void ReportWrite(const Transfer& t, size_t count) {
  if (t.DosError != 0) {
    Fail(DosOperation::Transfer, t.DosError);
  } else if (t.Moved < count) {
    SetError(ErrShortWrite);
  }
}

// What the open learns of a file others may not write, while a record cache exists (its size
// cannot change while a file is open): its length, kept from now on.
void KeepLengthOf(DosFile& file) {
  file.HostLength = -1;
  file.Length = -1;
  int64_t length = 0;
  if (file.OthersMayWrite || RecordCache.Capacity == 0 || !DosLength(file, length)) return;
  file.HostLength = length;
  file.Length = length;
}

// After the file's length was set: what the cache held of it may lie past the new end.
void ForgetLengthChange(DosFile& file, int64_t length) {
  if (file.CachedBlocks != nullptr) ForgetCachedFile(file);
  if (file.HostLength >= 0) file.HostLength = file.Length = length;
}

// The services that read or change what lies at the current position, or the file's length, see
// only what the file holds: whatever is written behind goes to the file first.
bool NothingHeldBehind(DosFile& file) {
  if (file.HeldBlocks == 0) return true;
  DosWriteBack(file);
  return LastOk();
}

}  // namespace

// The part of the seek service that comes before the host moves anything: the fault hook, the
// position range (outside 0..2^31-1 the DOS seek fails, so nothing wraps) and a closed file.
int16_t SeekChecks(const DosFile& file, int64_t position) {
  CountSeek();
  int16_t injected = 0;
  if (FaultFires(KestroDosSeek, injected)) return InjectedError(injected);
  if (position < 0 || position > kLargestPosition) return kDosAccessDenied;
  if (file.Handle < 0) return kDosInvalidHandle;
  return 0;
}

void FailTransfer(int16_t dosError) { Fail(DosOperation::Transfer, dosError); }

void DosCreate(DosFile& file) {
  int16_t injected = 0;
  if (FaultFires(KestroDosCreate, injected))
    return Fail(DosOperation::Create, InjectedError(injected));
  const HostName path = HostPath(file.Name);
  // Not truncated on open: the file is emptied only once the sharing check has passed, so a
  // create never wipes a file that another open holds while denying writing.
  const int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_NOCTTY, 0666);
  if (fd < 0) return Fail(DosOperation::Create, DosErrorForPath(errno, path));
  if (const int16_t dosError = AdoptDescriptor(fd, kCreateClaim, file.SharingLocksEnforced);
      dosError != 0) {
    return Fail(DosOperation::Create, dosError);
  }
  file.OthersMayWrite = true;  // a created file is not cached
  file.HostLength = file.Length = -1;
  if (IsRegularFile(fd) && ftruncate(fd, 0) != 0) {
    const int16_t dosError = DosErrorForHandle(errno, fd);
    close(fd);
    return Fail(DosOperation::Create, dosError);
  }
  file.Handle = static_cast<int16_t>(fd);
  if (Observing()) Observe(KestroEventCreate, file.Name);
}

void DosCreateNew(DosFile& file, bool& existed) {
  existed = false;
  int16_t injected = 0;
  if (FaultFires(KestroDosCreate, injected))
    return Fail(DosOperation::Create, InjectedError(injected));
  const HostName path = HostPath(file.Name);
  const int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    existed = errno == EEXIST;
    return Fail(DosOperation::Create, DosErrorForPath(errno, path));
  }
  if (const int16_t dosError = AdoptDescriptor(fd, kCreateClaim, file.SharingLocksEnforced);
      dosError != 0) {
    unlink(path.c_str());  // made by this call: nothing of it may stay behind
    return Fail(DosOperation::Create, dosError);
  }
  file.Handle = static_cast<int16_t>(fd);
  file.OthersMayWrite = true;
  file.HostLength = file.Length = -1;
  if (Observing()) Observe(KestroEventCreate, file.Name);
}

void DosOpen(DosFile& file, uint8_t openMode) {
  int16_t injected = 0;
  if (FaultFires(KestroDosOpen, injected)) return Fail(DosOperation::Open, InjectedError(injected));
  const int access = openMode & 0x0F;  // bit 3 is reserved and must be 0
  const int sharing = (openMode >> 4) & 0x07;
  if (access > 2 || sharing > 4) return Fail(DosOperation::Open, kDosInvalidAccess);
  constexpr int kAccessFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  const int flags = kAccessFlags[access] | O_NOCTTY | ((openMode & 0x80) != 0 ? O_CLOEXEC : 0);
  const HostName path = HostPath(file.Name);
  const int fd = OpenRetrying(path, flags);
  if (fd < 0) return Fail(DosOperation::Open, DosErrorForPath(errno, path));
  if (const int16_t dosError =
          AdoptDescriptor(fd, ClaimForOpenMode(openMode), file.SharingLocksEnforced);
      dosError != 0) {
    return Fail(DosOperation::Open, dosError);
  }
  file.Handle = static_cast<int16_t>(fd);
  // Deny both (1) and deny write (2) keep every other open from writing the file; where the
  // file system enforces no sharing locks, only a length query can tell a change.
  file.OthersMayWrite = sharing != 1 && sharing != 2;
  KeepLengthOf(file);
}

// close(2) releases the descriptor (and its sharing locks) even when it reports an error, and
// the number may be reused at once, so the DosFile never keeps it.
void DosClose(DosFile& file) {
  int16_t injected = 0;
  const bool faulted = FaultFires(KestroDosClose, injected);
  int16_t dosError = 0;
  if (file.Handle < 0) {
    dosError = kDosInvalidHandle;
  } else if (close(file.Handle) != 0) {
    dosError = errno == EBADF ? kDosInvalidHandle : kDosAccessDenied;
  }
  if (faulted) dosError = InjectedError(injected);
  file.Handle = -1;
  if (file.CachedBlocks != nullptr) ForgetCachedFile(file);
  file.WriteBehind = false;
  file.HostLength = file.Length = -1;
  if (dosError != 0) Fail(DosOperation::Close, dosError);
}

void DosDelete(DosFile& file) {
  int16_t injected = 0;
  if (FaultFires(KestroDosDelete, injected))
    return Fail(DosOperation::Delete, InjectedError(injected));
  const HostName path = HostPath(file.Name);
  if (unlink(path.c_str()) != 0) return Fail(DosOperation::Delete, DosErrorForPath(errno, path));
  if (Observing()) Observe(KestroEventDelete, file.Name);
}

void DosSeek(DosFile& file, int64_t position) {
  int16_t dosError = SeekChecks(file, position);
  if (dosError == 0 && lseek(file.Handle, position, SEEK_SET) < 0) {
    dosError = DosErrorForHandle(errno, file.Handle);
  }
  if (dosError != 0) Fail(DosOperation::Transfer, dosError);
}

// On failure size is -1 (what the seek gave back); callers use it only when LastOk is true. A
// file longer than a 32-bit position can express fails rather than report a wrapped length.
void DosFileSize(DosFile& file, int32_t& size) {
  size = -1;
  if (!NothingHeldBehind(file)) return;
  int16_t dosError = SeekChecks(file, 0);
  if (dosError == 0) {
    const off_t end = lseek(file.Handle, 0, SEEK_END);
    if (end < 0) {
      dosError = DosErrorForHandle(errno, file.Handle);
    } else if (end > kLargestPosition) {
      dosError = kDosAccessDenied;
    } else {
      size = static_cast<int32_t>(end);
    }
  }
  if (dosError != 0) Fail(DosOperation::Transfer, dosError);
}

namespace {

// The current position of a journaled file, where a transfer without one starts.
int64_t CurrentPosition(const DosFile& file) {
  return file.Handle < 0 ? 0 : lseek(file.Handle, 0, SEEK_CUR);
}

}  // namespace

void DosRead(DosFile& file, void* buffer, uint16_t count) {
  if (!NothingHeldBehind(file)) return;
  const int64_t at = file.Journal != nullptr ? CurrentPosition(file) : 0;
  const Transfer t = ReadService(file, buffer, count, -1);
  if (file.Journal != nullptr && t.DosError == 0) PatchRead(file, at, t.Moved, buffer);
  ReportRead(t, count);
}

void DosWrite(DosFile& file, const void* buffer, uint16_t count) {
  if (!NothingHeldBehind(file)) return;
  // The place of a write at the current position is not known here: the cache lets go of the
  // file, whose length is no longer kept (nothing writes so to an open data file).
  if (file.CachedBlocks != nullptr) ForgetCachedFile(file);
  file.HostLength = file.Length = -1;
  if (file.Journal != nullptr && file.Handle >= 0) {
    const int64_t at = CurrentPosition(file);
    JournaledWrite(file, at, count, buffer);
    lseek(file.Handle, at + count, SEEK_SET);
    return;
  }
  ReportWrite(WriteService(file, buffer, count, -1), count);
}

// The seek and the transfer are one pread/pwrite; they count as one seek and one transfer. The
// DOS position afterwards is unspecified (no caller relies on it: every positioned transfer
// names its position).
void DosReadAt(DosFile& file, int64_t position, uint16_t count, void* buffer) {
  // Bytes written behind are in the cache only: the read takes them from there.
  if (file.HeldBlocks > 0 && CacheCanServe(file, position, count))
    return DosReadCachedAt(file, position, count, buffer);
  if (const int16_t dosError = SeekChecks(file, position); dosError != 0) {
    return Fail(DosOperation::Transfer, dosError);
  }
  const Transfer t = ReadService(file, buffer, count, position);
  if (file.Journal != nullptr && t.DosError == 0) PatchRead(file, position, t.Moved, buffer);
  ReportRead(t, count);
}

void WriteAtPosition(DosFile& file, int64_t position, size_t count, const void* bytes,
                     const void* image) {
  if (const int16_t dosError = SeekChecks(file, position); dosError != 0) {
    return Fail(DosOperation::Transfer, dosError);
  }
  if (file.Journal != nullptr) return JournaledWrite(file, position, count, bytes, image);
  ReportWrite(WriteService(file, bytes, count, position), count);
}

void DosWriteAt(DosFile& file, int64_t position, uint16_t count, const void* buffer) {
  const uint8_t* image = file.Journal != nullptr ? CachedImageOf(file, position, count) : nullptr;
  WriteAtPosition(file, position, count, buffer, image);
  if (file.CachedBlocks == nullptr) return;
  // Written through (or into the journal, which is what the file holds for every reader): the
  // cached blocks get the bytes the file got. After a failed or short write what the file holds
  // there is not known.
  if (LastOk())
    WriteThroughCache(file, position, buffer, count);
  else
    DistrustCachedRange(file, position, count);
}

bool ReadAtPosition(DosFile& file, int64_t position, size_t count, void* bytes, size_t& moved) {
  moved = 0;
  if (const int16_t dosError = SeekChecks(file, position); dosError != 0) {
    Fail(DosOperation::Transfer, dosError);
    return false;
  }
  const Transfer t = ReadService(file, bytes, count, position);
  if (file.Journal != nullptr && t.DosError == 0) PatchRead(file, position, t.Moved, bytes);
  if (t.DosError != 0) {
    Fail(DosOperation::Transfer, t.DosError);
    return false;
  }
  moved = t.Moved;
  return true;
}

// lseek to the end moves no bytes and costs the least of the calls that tell a length (about a
// third of an fstat here); the position it leaves is unspecified to every caller.
bool HostLengthNow(const DosFile& file, int64_t& length) {
  CountLengthQuery();
  const off_t end = file.Handle < 0 ? -1 : lseek(file.Handle, 0, SEEK_END);
  if (end < 0) return false;
  length = end;
  return true;
}

void DosWriteZeros(DosFile& file, uint16_t count) {
  static constexpr unsigned char kZeros[256] = {};
  do {
    const uint16_t chunk = count < sizeof kZeros ? count : sizeof kZeros;
    count = static_cast<uint16_t>(count - chunk);
    DosWrite(file, kZeros, chunk);
    if (!LastOk()) return;
  } while (count != 0);
}

void DosSetSize(DosFile& file, int64_t size) {
  if (!NothingHeldBehind(file)) return;
  if (const int16_t dosError = SeekChecks(file, size); dosError != 0) {
    return Fail(DosOperation::Transfer, dosError);
  }
  if (file.Journal != nullptr) {
    JournaledGrowth(file, size);
    if (!LastOk()) return;
  }
  CountWrite(0);
  int16_t injected = 0;
  // A service that moves no bytes cannot be short: an injected short transfer fails it.
  if (FaultFires(KestroDosWrite, injected))
    return Fail(DosOperation::Transfer, InjectedError(injected));
  int result;
  do {
    result = ftruncate(file.Handle, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int16_t dosError =
        DiskFull(errno) ? kDosAccessDenied : DosErrorForHandle(errno, file.Handle);
    return Fail(DosOperation::Transfer, dosError);
  }
  ForgetLengthChange(file, size);
  if (Observing()) Observe(KestroEventTruncate, file.Name, size);  // a length set, as a cut is
}

void DosSync(DosFile& file) {
  if (const int16_t dosError = SyncService(file.Handle, false); dosError != 0) {
    return Fail(DosOperation::Transfer, dosError);
  }
  if (Observing()) Observe(KestroEventSync, file.Name);
}

void DosSyncDirectory(const DosFile& file) {
  const int fd = OpenRetrying(DirectoryOf(HostPath(file.Name)), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    CountSync();  // the service was asked for; it fails before the host could flush
    return Fail(DosOperation::Transfer, kDosAccessDenied);
  }
  const int16_t dosError = SyncService(fd, true);
  close(fd);
  if (dosError != 0) Fail(DosOperation::Transfer, dosError);
}

bool DosCanWrite(const DosFile& file) {
  if (file.Handle < 0) return false;
  const int flags = fcntl(file.Handle, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

void DosReadSome(DosFile& file, void* buffer, uint16_t count, uint16_t& moved) {
  moved = 0;
  if (!NothingHeldBehind(file)) return;
  const int64_t at = file.Journal != nullptr ? CurrentPosition(file) : 0;
  const Transfer t = ReadService(file, buffer, count, -1);
  if (file.Journal != nullptr && t.DosError == 0) PatchRead(file, at, t.Moved, buffer);
  moved = static_cast<uint16_t>(t.Moved);
  if (t.DosError != 0) Fail(DosOperation::Transfer, t.DosError);
}

// The journal's own services: transfers of any size at a position, which the journal does not
// see (it makes them itself), a truncation, and what the host knows of a file.

void ServiceWriteAt(DosFile& file, int64_t position, size_t count, const void* bytes) {
  ReportWrite(WriteService(file, bytes, count, position), count);
}

void ServiceReadAt(DosFile& file, int64_t position, size_t count, void* bytes) {
  ReportRead(ReadService(file, bytes, count, position), count);
}

// A truncation is a write service to the hooks: the fault of the next write fails it.
void DosTruncate(DosFile& file, int64_t length) {
  if (!NothingHeldBehind(file)) return;
  int16_t injected = 0;
  CountWrite(0);
  int16_t dosError = 0;
  if (FaultFires(KestroDosWrite, injected)) {
    dosError = InjectedError(injected);
  } else if (file.Handle < 0) {
    dosError = kDosInvalidHandle;
  } else if (ftruncate(file.Handle, length) != 0) {
    dosError = DosErrorForHandle(errno, file.Handle);
  }
  if (dosError != 0) return Fail(DosOperation::Transfer, dosError);
  ForgetLengthChange(file, length);
  if (Observing()) Observe(KestroEventTruncate, file.Name, length);
}

bool DosLength(const DosFile& file, int64_t& length) {
  struct stat st {};
  if (file.Handle < 0 || fstat(file.Handle, &st) != 0) return false;
  length = static_cast<int64_t>(st.st_size);
  return true;
}

bool DosNamedFileHasBytes(const DosFile& file) {
  struct stat st {};
  return stat(HostPath(file.Name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace kestro::internal
