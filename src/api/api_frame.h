// The frames of the exported file-block, record and key operations: reset the pair, refuse a
// handle the library does not know (ErrBadHandle, checked against the list, never read through),
// and for key operations check the key number. The fallback is what a refused call returns.
#pragma once

#include "fileblock/file_block.h"
#include "frame/frame.h"
#include "kestro.h"
#include "pages/page.h"

namespace kestro::internal {

// The scratch page KestroReadPage decodes from (api/library_state.cpp): 3916 bytes kept off the
// caller's stack.
extern PageImage ExaminationPage;

template <typename Result, typename Work>
Result FileBlockCall(FileBlock* fb, Result fallback, Work&& work) {
  return WithReset([&]() -> Result {
    if (!IsListedFileBlock(fb)) {
      SetError(ErrBadHandle);
      return fallback;
    }
    return work();
  });
}

template <typename Work>
void FileBlockCall(FileBlock* fb, Work&& work) {
  FileBlockCall(fb, 0, [&] {
    work();
    return 0;
  });
}

template <typename Result, typename Work>
Result KeyCall(FileBlock* fb, int16_t keyNumber, Result fallback, Work&& work) {
  return FileBlockCall(fb, fallback, [&]() -> Result {
    if (!CheckKeyNumber(fb, keyNumber)) return fallback;
    return work();
  });
}

template <typename Work>
void KeyCall(FileBlock* fb, int16_t keyNumber, Work&& work) {
  KeyCall(fb, keyNumber, 0, [&] {
    work();
    return 0;
  });
}

}  // namespace kestro::internal
