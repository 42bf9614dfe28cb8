// The safety rules every writing command keeps while it changes a file block, record by record:
// it stops at a record boundary when SIGINT or SIGTERM comes, and at the first I/O failure (a
// full disk); every `checkpoint` records it makes the files on disk agree with what is open;
// and when it ends it closes the file block, cuts off what a failed write left beyond the
// headers, and says how far it got.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "access/block.h"
#include "base/interrupt.h"

namespace kestro_cli {

class WriteSession {
 public:
  // checkpoint: records between checkpoints, 0 for none.
  WriteSession(Block& block, int64_t checkpoint);

  // True while the command may take the next record.
  bool goOn() const { return !signals_.requested() && failure_.empty(); }
  // One record done; writes a checkpoint when one is due.
  void Done();
  // Every checkpoint from now on carries the tag this gives at the time (see
  // Block::Checkpoint): where the command stands, for it to go on from there after a crash.
  void TagCheckpoints(std::function<std::string()> tag) { tag_ = std::move(tag); }
  // An I/O failure at `where` ("in.csv:17"): the command stops after undoing that record.
  void Failed(const std::string& where, const std::string& error, int16_t code = 0);

  // Closes the file block (a plain open is then exact) and trims failed tails. progress says how
  // far the command got ("loaded 1,234 records, up to line 1,235"); the return value is the exit
  // code to use instead of the command's own, or -1 when it ended normally.
  // kept: the files stay the user's (a copy that is removed afterwards is not "complete").
  int Finish(const std::string& progress, bool kept = true);

  bool failed() const { return !failure_.empty(); }
  int64_t checkpoints() const { return checkpoints_; }

 private:
  Block& block_;
  int64_t every_;
  int64_t sinceCheckpoint_ = 0;
  int64_t checkpoints_ = 0;
  std::function<std::string()> tag_;
  StopSignals signals_;
  std::string failure_;
  int16_t failureCode_ = 0;  // the library's code of the failure, when it gave one
};

// Whether a library code that refused a record or a key is an I/O failure that ends a writing
// command, rather than a refusal of this record's values (a duplicate in a unique key).
bool EndsTheCommand(int16_t code);

}  // namespace kestro_cli
