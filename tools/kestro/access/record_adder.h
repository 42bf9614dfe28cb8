// Adding a record with all its keys as one step: if any key cannot be added, the keys already
// added for it are deleted again and the record is given back, so nothing half-added stays.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/block.h"
#include "access/schema_files.h"

namespace kestro_cli {

struct AddOutcome {
  bool ok = false;
  int32_t record = 0;     // the record's number (when ok)
  std::string error;      // why it was refused, e.g. "key id: ErrDuplicateKey (10230): ..."
  int16_t code = 0;       // the library's code when it refused
  bool replaced = false;  // AddOrReplace changed a record that was there
};

class RecordAdder {
 public:
  RecordAdder(Block& block, const Schema& schema);

  // A record whose value of a unique key is taken already is refused before anything is written,
  // so a refused record leaves no free record behind.
  AddOutcome Add(const uint8_t* record);
  // As Add, but a record whose unique keys find one record that is there replaces that record
  // (Change); unique keys that find different records refuse it.
  AddOutcome AddOrReplace(const uint8_t* record);
  // The record alone, its keys left to a sorted build (see index_builder.h); a failed write gives
  // the number back.
  AddOutcome AddRecordOnly(const uint8_t* record);
  // The keys of a record that is already stored (rebuild); the keys added are taken back when
  // one fails, the record stays.
  AddOutcome AddKeys(int32_t n, const uint8_t* record);
  // Deletes a record and its keys (the keys are computed from its fields). When a key cannot be
  // deleted, the keys deleted before are added again and the record stays.
  AddOutcome Remove(int32_t n);
  // Replaces record n (now `before`) by `after`, moving every key whose value changes; on a
  // refusal (a duplicate in a unique key) or a failed write everything is set back.
  AddOutcome Change(int32_t n, const uint8_t* before, const uint8_t* after);

 private:
  // The record whose entry of unique key k (0-based) equals the record's value; 0 for none.
  int32_t Holder(size_t k, const uint8_t* record, std::string& refusal);
  kestro::Index Index(size_t k);
  // Key k of a record, cut to its index's key length as the library cuts every key.
  std::string KeyOf(size_t k, const uint8_t* record) const;
  static AddOutcome Refused(int32_t n, const kestro::Status& status, std::string error);
  kestro::Status ChangeKey(size_t k, int32_t n, const std::string* from, const std::string* to);

  Block& block_;
  const Schema& schema_;
  std::vector<int> keyLengths_;
};

}  // namespace kestro_cli
