// The write session.
#include "access/write_session.h"

#include <iostream>

#include "access/clean_close.h"
#include "base/errors.h"

namespace kestro_cli {

// Lets a run of record writes stop cleanly. The command calls Done after each record, which writes
// a checkpoint at the set interval, and hands a failure to Failed, after which goOn is false.
// Finish closes the block, then turns the stored failure or a stop signal into messages and an
// exit code.
bool EndsTheCommand(int16_t code) { return code != ErrDuplicateKey && code != ErrIndexTooDeep; }

WriteSession::WriteSession(Block& block, int64_t checkpoint) : block_(block), every_(checkpoint) {}

void WriteSession::Done() {
  // With every_ at 3, two calls only count and the third writes; at 0 nothing is counted.
  if (every_ <= 0 || ++sinceCheckpoint_ < every_) return;
  block_.Checkpoint(tag_ ? tag_() : std::string());
  sinceCheckpoint_ = 0;
  ++checkpoints_;
}

void WriteSession::Failed(const std::string& where, const std::string& error, int16_t code) {
  failure_ = where + ": " + error;
  failureCode_ = code;
}

int WriteSession::Finish(const std::string& progress, bool kept) {
  block_.Close();
  const std::string cut = TrimFailedTails(block_.fb());
  const std::string& file = block_.path().given;
  // Tested before the signal, so a run that met both reports the failure.
  if (!failure_.empty()) {
    std::cerr << "kestro: " << failure_ << "\nkestro: " << file
              << (failureCode_ == ErrShortWrite
                      ? ": stopped at the first write that failed (a full disk?)"
                      : ": stopped at the first failure")
              << "; that record was "
                 "taken back and the files closed: "
              << progress << '\n';
    if (!cut.empty()) std::cerr << "kestro: " << file << ": cut off " << cut << " of it\n";
    return kExitProblems;
  }
  if (signals_.requested()) {
    std::cerr << "kestro: " << file << ": stopped by " << signals_.name()
              << (kept ? "; the files are closed and complete: " : ": ") << progress << '\n';
    return signals_.exitCode();
  }
  return -1;
}

}  // namespace kestro_cli
