// Adding and removing records together with their keys.
#include "access/record_adder.h"

#include "access/schema_files.h"
#include "base/errors.h"

namespace kestro_cli {

namespace {

// Keeps a record and its index entries in step by undoing the steps already taken when a later one
// is refused. Adding writes the record first, because the entries need its number, then inserts
// the keys; changing and removing share one path that moves the keys first and touches the record
// last. Unique keys are looked up before a new record is stored, and the replacing add uses the
// same lookup to find the record to overwrite. Key positions count from 0 here and from 1 in the
// block. Refusals are returned as outcomes that carry the library's code.
std::string KeyFailure(const Schema& schema, size_t k, const kestro::Status& status) {
  return "key " + schema.keys[k].name + ": " + kestro::to_string(status);
}

}  // namespace

RecordAdder::RecordAdder(Block& block, const Schema& schema) : block_(block), schema_(schema) {
  // KeyOf looks lengths up by the schema's key position, so the block's keys must stand in the
  // same order as schema_.keys.
  for (const kestro::KeySpec& key : block.keySpecs()) keyLengths_.push_back(key.length);
}

kestro::Index RecordAdder::Index(size_t k) { return block_.index(static_cast<int>(k) + 1); }

std::string RecordAdder::KeyOf(size_t k, const uint8_t* record) const {
  // The library cuts a key to its index's length; the C++ layer asks for it cut.
  const std::string key = KeyFromRecord(schema_, schema_.keys[k], record);
  return k < keyLengths_.size() ? key.substr(0, static_cast<size_t>(keyLengths_[k])) : key;
}

AddOutcome RecordAdder::Refused(int32_t n, const kestro::Status& status, std::string error) {
  AddOutcome outcome;
  outcome.record = n;
  outcome.code = status.code();
  outcome.error = std::move(error);
  return outcome;
}

AddOutcome RecordAdder::AddKeys(int32_t n, const uint8_t* record) {
  std::vector<std::string> added;
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    const std::string key = KeyOf(k, record);
    if (const kestro::Status s = Index(k).insert(key, n); !s) {
      // Keys are taken in order, so added[j] belongs to key j and the entries of keys 0 to k-1 are
      // erased again; the record itself is left to the caller.
      for (size_t j = 0; j < added.size(); ++j) Index(j).erase(added[j], n);
      return Refused(n, s,
                     KeyFailure(schema_, k, s) + " (\"" +
                         KeyText(schema_, static_cast<int>(k) + 1, key) + "\")");
    }
    added.push_back(key);
  }
  AddOutcome outcome;
  outcome.ok = true;
  outcome.record = n;
  return outcome;
}

int32_t RecordAdder::Holder(size_t k, const uint8_t* record, std::string& refusal) {
  // A key that allows duplicates can neither refuse a record nor name the one to replace.
  if (schema_.keys[k].duplicates) return 0;
  const std::string key = KeyOf(k, record);
  const auto found = Index(k).find(key);
  if (!found) return 0;  // absent (or unreadable: the add that follows reports it)
  refusal = KeyFailure(schema_, k, kestro::Status::failure(ErrDuplicateKey)) + " (\"" +
            KeyText(schema_, static_cast<int>(k) + 1, key) + "\")";
  return *found;
}

AddOutcome RecordAdder::AddOrReplace(const uint8_t* record) {
  int32_t holder = 0;
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    std::string taken;
    const int32_t ref = Holder(k, record, taken);
    if (ref == 0) continue;
    // If one unique key finds record 5 and the next finds 5 too, the loop goes on; if the next
    // finds 8, replacing either would still collide with the other, so nothing is touched.
    if (holder != 0 && ref != holder) {
      return Refused(0, kestro::Status::failure(ErrDuplicateKey),
                     taken + ": record " + std::to_string(ref) +
                         ", while another unique key names record " + std::to_string(holder) +
                         "; nothing was replaced");
    }
    holder = ref;
  }
  if (holder == 0) return Add(record);
  std::vector<uint8_t> before(static_cast<size_t>(schema_.recordLength));
  if (const kestro::Status s = block_.fb().get(holder, RecordBuffer(before)); !s) {
    return Refused(holder, s, "record " + std::to_string(holder) + ": " + kestro::to_string(s));
  }
  AddOutcome outcome = Change(holder, before.data(), record);
  outcome.replaced = outcome.ok;
  return outcome;
}

AddOutcome RecordAdder::AddRecordOnly(const uint8_t* record) {
  kestro::FileBlock& fb = block_.fb();
  const KestroSectionInfo before = block_.Section(0);
  const auto n = fb.add(RecordBytes(record, static_cast<size_t>(schema_.recordLength)));
  if (!n) {
    // A failed write leaves the number taken (the free head, or one past the last record); a
    // failed take leaves the chain as it was.
    const KestroSectionInfo after = block_.Section(0);
    // With 10 slots before and 11 after, the number taken is 11; with 10 both times but the free
    // count down from 3 to 2, it is the old firstFree.
    const int32_t taken = after.slotCount > before.slotCount   ? after.slotCount
                          : after.freeCount < before.freeCount ? before.firstFree
                                                               : 0;
    if (taken > 0) fb.erase(taken);
    return Refused(0, n.error(), "record: " + kestro::to_string(n.error()));
  }
  AddOutcome outcome;
  outcome.ok = true;
  outcome.record = *n;
  return outcome;
}

AddOutcome RecordAdder::Add(const uint8_t* record) {
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    std::string taken;
    if (Holder(k, record, taken) != 0) {
      return Refused(0, kestro::Status::failure(ErrDuplicateKey), taken);
    }
  }
  AddOutcome outcome = AddRecordOnly(record);
  if (!outcome.ok) return outcome;
  const int32_t n = outcome.record;
  outcome = AddKeys(n, record);
  // AddKeys has taken its own entries back by now, so freeing the record completes the undo.
  if (!outcome.ok) block_.fb().erase(n);
  return outcome;
}

// Sets key k of record n from `from` to `to` (either may be absent: nullptr). Returns the
// library's refusal (success when done), with nothing of this key changed.
kestro::Status RecordAdder::ChangeKey(size_t k, int32_t n, const std::string* from,
                                      const std::string* to) {
  kestro::Index index = Index(k);
  if (from != nullptr) {
    if (const kestro::Status s = index.erase(*from, n); !s) return s;
  }
  if (to != nullptr) {
    if (const kestro::Status s = index.insert(*to, n); !s) {
      // Restores the old entry, so that the rollback in Change can start at the key before this
      // one.
      if (from != nullptr) index.insert(*from, n);
      return s;
    }
  }
  return {};
}

// The entries to erase are computed from `before`, so it must hold the bytes stored for record n;
// a null `after` means removal.
AddOutcome RecordAdder::Change(int32_t n, const uint8_t* before, const uint8_t* after) {
  std::vector<std::string> was;
  std::vector<std::string> becomes;
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    was.push_back(KeyOf(k, before));
    becomes.push_back(after == nullptr ? std::string() : KeyOf(k, after));
  }
  // Key by key; on a refusal the keys changed before are set back, so the record and its
  // keys stay in step.
  AddOutcome outcome;
  outcome.record = n;
  size_t done = 0;
  for (; done < schema_.keys.size(); ++done) {
    // Keys are compared as cut: at length 4, "ABCDE" and "ABCDF" are both "ABCD", and the entry
    // stays as it is.
    if (after != nullptr && was[done] == becomes[done]) continue;
    const kestro::Status s = ChangeKey(done, n, &was[done], after ? &becomes[done] : nullptr);
    if (!s) {
      outcome = Refused(n, s, KeyFailure(schema_, done, s));
      break;
    }
  }
  if (outcome.error.empty()) {
    kestro::FileBlock& fb = block_.fb();
    const kestro::Status s =
        after == nullptr ? fb.erase(n)
                         : fb.put(n, RecordBytes(after, static_cast<size_t>(schema_.recordLength)));
    if (s) {
      outcome.ok = true;
      return outcome;
    }
    outcome = Refused(n, s, "record " + std::to_string(n) + ": " + kestro::to_string(s));
  }
  // A refusal at key 2 leaves done at 2, so keys 1 and 0 are set back; after a failed record write
  // with three keys done is 3, and keys 2, 1 and 0 are.
  while (done-- > 0) {
    if (after != nullptr && was[done] == becomes[done]) continue;
    ChangeKey(done, n, after ? &becomes[done] : nullptr, &was[done]);
  }
  return outcome;
}

AddOutcome RecordAdder::Remove(int32_t n) {
  std::vector<uint8_t> record(static_cast<size_t>(schema_.recordLength));
  if (const kestro::Status s = block_.fb().get(n, RecordBuffer(record)); !s) {
    return Refused(n, s, "record " + std::to_string(n) + ": " + kestro::to_string(s));
  }
  return Change(n, record.data(), nullptr);
}

}  // namespace kestro_cli
