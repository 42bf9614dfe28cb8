// Sharing modes with open-file-description locks. Four regions far beyond any real file
// position stand for "holds read", "holds write", "denies read" and "denies write". An open that
// can read announces with a shared read lock on the first byte of a region; one that cannot (a
// write-only descriptor may take only write locks) takes a write lock on a byte of its own in
// the region, so that two such opens do not collide. A probe over a whole region with
// F_OFD_GETLK finds any other open's announcement; an open's own locks never conflict with it.
#include "dosfile/sharing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "dosfile/faults.h"

namespace kestro::internal {
namespace {

enum Region : int64_t { kHoldsRead = 0, kHoldsWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

constexpr int64_t kRegionsStart = int64_t{1} << 62;
constexpr int64_t kRegionLength = int64_t{1} << 40;

int64_t RegionStart(Region region) { return kRegionsStart + region * kRegionLength; }

// A byte of a region that no other open uses: process id and descriptor together fit in
// 22 + 16 bits, well inside a region.
int64_t OwnByte(Region region, int descriptor) {
  const int64_t own = (static_cast<int64_t>(getpid()) << 16) | (descriptor & 0xFFFF);
  return RegionStart(region) + 1 + own;
}

enum class LockResult { Taken, Conflict, Unsupported };

LockResult Announce(int descriptor, Region region, bool readable) {
  if (fault_state::SharingLocksOff) return LockResult::Unsupported;
  struct flock lock {};
  lock.l_type = readable ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = readable ? RegionStart(region) : OwnByte(region, descriptor);
  lock.l_len = 1;
  if (fcntl(descriptor, F_OFD_SETLK, &lock) == 0) return LockResult::Taken;
  return errno == EAGAIN || errno == EACCES ? LockResult::Conflict : LockResult::Unsupported;
}

// True when another open has announced anything in the region.
bool OtherHolder(int descriptor, Region region) {
  struct flock probe {};
  probe.l_type = F_WRLCK;  // conflicts with every lock of another open
  probe.l_whence = SEEK_SET;
  probe.l_start = RegionStart(region);
  probe.l_len = kRegionLength;
  if (fcntl(descriptor, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

}  // namespace

ShareClaim ClaimForOpenMode(uint8_t openMode) {
  const int access = openMode & 0x07;
  const int sharing = (openMode >> 4) & 0x07;
  ShareClaim claim;
  claim.Reads = access == 0 || access == 2;
  claim.Writes = access == 1 || access == 2;
  claim.DeniesReads = sharing == 1 || sharing == 3;
  claim.DeniesWrites = sharing == 1 || sharing == 2;
  return claim;
}

SharingOutcome ClaimSharing(int descriptor, const ShareClaim& claim) {
  const struct {
    bool Wanted;
    Region Announced;
    Region Conflicting;  // another open here conflicts with this announcement
  } parts[] = {
      {claim.Reads, kHoldsRead, kDeniesRead},
      {claim.Writes, kHoldsWrite, kDeniesWrite},
      {claim.DeniesReads, kDeniesRead, kHoldsRead},
      {claim.DeniesWrites, kDeniesWrite, kHoldsWrite},
  };
  for (const auto& part : parts) {
    if (!part.Wanted) continue;
    switch (Announce(descriptor, part.Announced, claim.Reads)) {
      case LockResult::Taken:
        break;
      case LockResult::Conflict:
        return SharingOutcome::Conflict;
      case LockResult::Unsupported:
        return SharingOutcome::NotEnforced;
    }
  }
  for (const auto& part : parts) {
    if (part.Wanted && OtherHolder(descriptor, part.Conflicting)) return SharingOutcome::Conflict;
  }
  return SharingOutcome::Enforced;
}

}  // namespace kestro::internal
