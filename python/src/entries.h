// A lazy walk over the entries of one index between two bounds, forward or backward. It takes
// entries from the library a few at a time (more as the walk goes on), so a long scan pays for
// the GIL and the library lock once per batch; a change made through the module since the last
// batch makes it drop what it holds and step on from the last entry it gave.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestro.hpp"
#include "objects.h"

namespace kestro_py {

// The entries lo <= key < beyond (either bound absent: open). A bound "hi, inclusive, as a
// prefix" is beyond = the first key after every key that starts with hi (PrefixEnd).
struct KeyBounds {
  std::optional<std::string> lo;
  std::optional<std::string> beyond;
};

// The smallest key greater than every key that starts with prefix; none when prefix is all
// 0xff bytes (or empty).
std::optional<std::string> PrefixEnd(std::string prefix);

class EntryWalk {
 public:
  EntryWalk(std::shared_ptr<FileBlockBox> owner, int key, KeyBounds bounds, bool reverse);

  // The next entry, or none at the end. Call under the library lock (LibraryCall); throws
  // Raised when a step failed.
  std::optional<kestro::Entry> Next();
  // The next entry from what was fetched already, without the library: false when a call is
  // needed (nothing ready, a change since, or another thread in this walk).
  bool NextReady(kestro::Entry& out);

 private:
  void Fill();
  bool Inside(const kestro::Entry& e) const;

  std::shared_ptr<FileBlockBox> owner_;
  kestro::Index index_;
  KeyBounds bounds_;
  bool reverse_;
  bool started_ = false;
  bool done_ = false;
  kestro::Index::iterator at_;                  // where the library stepping stands
  std::vector<kestro::Index::iterator> ready_;  // entries fetched, not yet given
  size_t next_ = 0;
  std::optional<kestro::Index::iterator> given_;  // the entry given last
  size_t batch_ = 1;
  uint64_t changes_ = 0;
  std::mutex busy_;  // one thread at a time in this walk
};

}  // namespace kestro_py
