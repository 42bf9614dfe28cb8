// Exported sorted-build extensions: a build is started on an empty key index of an open file
// block, fed entries, finished (written) and disposed of. Each call checks that its build's file
// block is still declared and open before it works on it.
#include "api/api_frame.h"
#include "btree/bulk_build.h"
#include "frame/allocator.h"

using namespace kestro::internal;

struct KestroIndexBuild {
  IndexBuild Build;
};

namespace {

// Refuses a build whose file block was disposed of or closed, or whose key no longer exists.
bool UsableBuild(KestroIndexBuild* build) {
  if (build == nullptr || !IsListedFileBlock(build->Build.Owner()) ||
      !build->Build.Owner()->IsOpen) {
    SetError(ErrBadHandle);
    return false;
  }
  return CheckKeyNumber(build->Build.Owner(), build->Build.KeyNumber());
}

}  // namespace

extern "C" KestroIndexBuild* KestroBeginIndexBuild(FileBlockHandle fb, int16_t keyNumber,
                                                   const KestroIndexBuildOptions* options) {
  return KeyCall(fb, keyNumber, static_cast<KestroIndexBuild*>(nullptr),
                 [&]() -> KestroIndexBuild* {
                   if (!fb->IsOpen) {
                     SetError(ErrBadHandle);
                     return nullptr;
                   }
                   const SectionInfo& s = fb->Sections[keyNumber];
                   if (s.Root != 0 || s.KeyTotal != 0) {
                     SetError(ErrIndexNotEmpty);
                     return nullptr;
                   }
                   void* memory = AllocateZeroed(sizeof(KestroIndexBuild));
                   if (memory == nullptr) {
                     SetError(ErrNoSortMemory);
                     return nullptr;
                   }
                   const int32_t fill = options != nullptr ? options->fillItems : 0;
                   const int64_t budget = options != nullptr ? options->memoryBytes : 0;
                   return new (memory) KestroIndexBuild{IndexBuild(fb, keyNumber, fill, budget)};
                 });
}

extern "C" void KestroAddBuildEntry(KestroIndexBuild* build, int32_t dataRef,
                                    const unsigned char* key) {
  Key copy = Key::From(key);
  WithReset([&] {
    if (UsableBuild(build)) build->Build.Add(dataRef, copy);
  });
}

extern "C" void KestroListBuildDuplicates(KestroIndexBuild* build, KestroBuildVisit visit,
                                          void* context) {
  WithReset([&] {
    if (visit != nullptr && UsableBuild(build)) build->Build.ListDuplicates(visit, context);
  });
}

extern "C" void KestroFinishIndexBuild(KestroIndexBuild* build, KestroBuildFilter keep,
                                       void* context) {
  WithReset([&] {
    if (UsableBuild(build)) build->Build.Finish(keep, context);
  });
}

extern "C" void KestroDisposeIndexBuild(KestroIndexBuild** build) {
  WithReset([&] {
    if (build == nullptr || *build == nullptr) return;
    (*build)->Build.RemoveScratch();
    Delete(*build);
    *build = nullptr;
  });
}
