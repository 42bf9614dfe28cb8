// The index scan.
#include "scan.h"

#include "schema_files.h"

namespace kestro_cli {

// Walks one index through the library's cursor: First or From places it, and Next moves it on by
// one entry. Each of them passes the library's result through Deliver, which tells the expected
// end from a real error and stores the entry's key. ref_, buffer_ and rank_ carry the position
// from call to call, so Next is for use after First or From has returned true.
bool StartsWith(const std::string& key, const std::string& prefix) {
  return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

bool IndexScan::Deliver(int16_t endCode, const std::string& what) {
  if (!BTOK()) {
    // At the end entryKey_ and rank_ keep the values of the last entry delivered.
    if (BTERROR() == endCode) return false;
    store_.FailWith(what + " in key " + std::to_string(key_), BTERROR());
  }
  entryKey_ = FromKeyString(buffer_);
  return true;
}

bool IndexScan::First() {
  // Clearing the cursor makes the next-key call start at the first entry, even after an earlier
  // scan.
  BTCLEARKEY(store_.fb(), static_cast<int16_t>(key_));
  store_.Check("cannot scan key " + std::to_string(key_));
  ref_ = 0;
  ToKeyString("", buffer_);
  BTNEXTKEY(store_.fb(), static_cast<int16_t>(key_), &ref_, buffer_);
  if (!Deliver(ErrNoNextKey, "cannot read")) return false;
  rank_ = 1;
  return true;
}

bool IndexScan::From(const std::string& key) {
  ToKeyString(key, buffer_);
  ref_ = 0;
  BTSEARCHKEY(store_.fb(), static_cast<int16_t>(key_), &ref_, buffer_);
  if (!Deliver(ErrNoKeyAtOrAfter, "cannot search")) return false;
  int32_t rank = 0;
  BTKEYTORANK(store_.fb(), static_cast<int16_t>(key_), ref_, buffer_, &rank);
  store_.Check("cannot rank an entry of key " + std::to_string(key_));
  rank_ = rank;
  // The rank query moved the cursor onto the same entry, so the scan continues from here.
  return true;
}

bool IndexScan::Next() {
  BTNEXTKEY(store_.fb(), static_cast<int16_t>(key_), &ref_, buffer_);
  if (!Deliver(ErrNoNextKey, "cannot read")) return false;
  // Counted here instead of asking the library: after From lands on rank 5, this gives 6.
  ++rank_;
  return true;
}

}  // namespace kestro_cli
