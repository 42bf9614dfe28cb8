// Naming and making scratch files beside a file block's index file.
#include "fileblock/scratch_files.h"

#include "dosfile/file_names.h"
#include "frame/status.h"
#include "kestro.h"

namespace kestro::internal {
namespace {

constexpr char kScratchMarks[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

void CreateScratchFile(const FileBlock* fb, int16_t key, DosFile& file, int& mark) {
  const PathString index = PathString::From(std::string_view(fb->IndexFile.Name));
  constexpr int kMarks = sizeof kScratchMarks - 1;
  for (int tried = 0; tried < kMarks; ++tried) {
    mark = (mark + 1) % kMarks;
    const char extension[] = {'~', static_cast<char>('0' + key), kScratchMarks[mark], '\0'};
    SetDosFileName(file, ForceExtension(index, extension));
    ResetStatus();
    bool existed = false;
    DosCreateNew(file, existed);
    if (LastOk() || !existed) return;
  }
  SetError(ErrDosIo);  // every name is taken (left behind by jobs that did not finish)
}

}  // namespace kestro::internal
