// Host errors to DOS error numbers, and DOS error numbers to library codes.
#include "dosfile/dos_errors.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "kestro.h"

namespace kestro::internal {
namespace {

// Access denied has no case of its own, so a create refused by a sharing claim ends as ErrDosIo.
int16_t CreateCode(int16_t dosError) {
  switch (dosError) {
    case kDosPathNotFound:
      return ErrPathNotFound;
    case kDosNoHandle:
      return ErrTooManyFiles;
    default:
      return ErrDosIo;
  }
}

// Only an open can report a bad mode: access bits of 3 make DosOpen pass kDosInvalidAccess, which
// becomes ErrInvalidOpenMode here.
int16_t OpenCode(int16_t dosError) {
  switch (dosError) {
    case kDosFileNotFound:
      return ErrFileNotFound;
    case kDosPathNotFound:
      return ErrPathNotFound;
    case kDosNoHandle:
      return ErrTooManyFiles;
    case kDosInvalidAccess:
      return ErrInvalidOpenMode;
    default:
      return ErrOpenFailed;
  }
}

int16_t DeleteCode(int16_t dosError) {
  switch (dosError) {
    case kDosFileNotFound:
      return ErrFileNotFound;
    case kDosPathNotFound:
      return ErrPathNotFound;
    default:
      return ErrDosIo;
  }
}

// Close, seek, size, read and write.
int16_t HandleCode(int16_t dosError) {
  return dosError == kDosInvalidHandle ? ErrBadHandle : ErrDosIo;
}

// Follows symbolic links; a stat that fails for whatever reason counts as no directory.
bool DirectoryExists(const HostName& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int16_t LibraryCodeFor(DosOperation operation, int16_t dosError) {
  switch (operation) {
    case DosOperation::Create:
      return CreateCode(dosError);
    case DosOperation::Open:
      return OpenCode(dosError);
    case DosOperation::Delete:
      return DeleteCode(dosError);
    case DosOperation::Close:
    case DosOperation::Transfer:
      return HandleCode(dosError);
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return ErrDosIo;
}

int16_t DosErrorForPath(int hostError, const HostName& hostPath) {
  switch (hostError) {
    case ENOENT:
      // For a missing a/b.txt this gives 2 when a is a directory, else 3. The stat may overwrite
      // errno, but hostError is a copy.
      return DirectoryExists(DirectoryOf(hostPath)) ? kDosFileNotFound : kDosPathNotFound;
    case ENOTDIR:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosNoHandle;
    default:
      // EEXIST lands here too; DosCreateNew tells its caller about that case through existed.
      return kDosAccessDenied;
  }
}

int16_t DosErrorForHandle(int hostError, int descriptor) {
  switch (hostError) {
    case EBADF:
      // F_GETFD only probes whether the descriptor is open, so call this before closing it:
      // afterwards a refused access would turn into kDosInvalidHandle.
      return descriptor >= 0 && fcntl(descriptor, F_GETFD) != -1 ? kDosAccessDenied
                                                                 : kDosInvalidHandle;
    case EMFILE:
    case ENFILE:
      return kDosNoHandle;
    default:
      return kDosAccessDenied;
  }
}

}  // namespace kestro::internal
