// Walking one index in entry order through the library's cursor: from the first entry or from
// the first entry at or after a key, with each entry's rank.
#pragma once

#include <cstdint>
#include <string>

#include "store.h"

namespace kestro_cli {

class IndexScan {
 public:
  IndexScan(const Store& store, int keyNumber) : store_(store), key_(keyNumber) {}

  bool First();                       // false on an empty index
  bool From(const std::string& key);  // first entry at or after key; false when none
  bool Next();                        // false after the last entry

  int32_t ref() const { return ref_; }
  const std::string& key() const { return entryKey_; }
  int64_t rank() const { return rank_; }

 private:
  bool Deliver(int16_t endCode, const std::string& what);

  const Store& store_;
  int key_;
  KeyString buffer_{};
  int32_t ref_ = 0;
  std::string entryKey_;
  int64_t rank_ = 0;
};

// True when the stored key begins with prefix (all of it, for a full key).
bool StartsWith(const std::string& key, const std::string& prefix);

}  // namespace kestro_cli
