// Adding and removing records together with their keys.
#include "loader.h"

#include "errors.h"
#include "schema_files.h"

namespace kestro_cli {

namespace {

// Adds, replaces and removes records so that each record and its index entries stay in step; a
// failure part-way is answered by undoing the steps before it. Add writes the record first and
// then its keys through AddKeys, since an entry needs the record's number. Replacing and removing
// both go through Change, which alters the keys first and the record last. Library failures come
// back as code and error in an AddOutcome. Keys count from 0 in the schema and from 1 in the
// library, hence the k + 1 in the calls.
std::string KeyFailure(const Schema& schema, int k, int16_t code) {
  return "key " + schema.keys[k].name + ": " + DescribeCode(code);
}

}  // namespace

AddOutcome RecordAdder::AddKeys(int32_t n, const uint8_t* record) {
  AddOutcome outcome;
  outcome.record = n;
  std::vector<std::string> added;
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    KeyString key{};
    ToKeyString(KeyFromRecord(schema_, schema_.keys[k], record), key);
    BTADDKEY(store_.fb(), static_cast<int16_t>(k + 1), n, key);
    if (!BTOK()) {
      const int16_t code = BTERROR();
      outcome.code = code;
      // Built before the undo loop, because that loop reuses key for the earlier entries.
      outcome.error = KeyFailure(schema_, static_cast<int>(k), code) + " (\"" +
                      KeyText(schema_, static_cast<int>(k) + 1, FromKeyString(key)) + "\")";
      // added[j] belongs to library key j + 1, as one string is pushed per key in order. If key 3
      // is refused, the entries of keys 1 and 2 are deleted here; the record itself is left for
      // Add to delete.
      for (size_t j = 0; j < added.size(); ++j) {
        ToKeyString(added[j], key);
        BTDELETEKEY(store_.fb(), static_cast<int16_t>(j + 1), n, key);
      }
      return outcome;
    }
    added.push_back(FromKeyString(key));
  }
  outcome.ok = true;
  return outcome;
}

// Gives the record that already has this value in unique key k, or 0 when the key allows
// duplicates or the lookup fails. refusal is written only when a holder is found, so Add can pass
// its error string directly.
int32_t RecordAdder::Holder(size_t k, const uint8_t* record, std::string& refusal) const {
  if (schema_.keys[k].duplicates) return 0;
  KeyString key{};
  ToKeyString(KeyFromRecord(schema_, schema_.keys[k], record), key);
  int32_t ref = 0;
  BTFINDKEY(store_.fb(), static_cast<int16_t>(k + 1), &ref, key);
  if (!BTOK()) return 0;  // absent (or unreadable: the add that follows reports it)
  refusal = KeyFailure(schema_, static_cast<int>(k), ErrDuplicateKey) + " (\"" +
            KeyText(schema_, static_cast<int>(k) + 1, FromKeyString(key)) + "\")";
  return ref;
}

// Replaces only when the unique keys agree on one record. If key 1 is held by record 7 and key 2
// by record 9, nothing is written; if both name 7, or just one does, record 7 is changed in place
// and keeps its number.
AddOutcome RecordAdder::AddOrReplace(const uint8_t* record) {
  int32_t holder = 0;
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    std::string taken;
    const int32_t ref = Holder(k, record, taken);
    if (ref == 0) continue;
    if (holder != 0 && ref != holder) {
      AddOutcome outcome;
      outcome.code = ErrDuplicateKey;
      outcome.error = taken + ": record " + std::to_string(ref) + ", while another unique key " +
                      "names record " + std::to_string(holder) + "; nothing was replaced";
      return outcome;
    }
    holder = ref;
  }
  if (holder == 0) return Add(record);
  // Change works out the old entries from the old image, so it is read before anything is altered.
  std::vector<uint8_t> before(static_cast<size_t>(schema_.recordLength));
  BTGETREC(store_.fb(), holder, before.data());
  if (!BTOK()) {
    AddOutcome outcome;
    outcome.code = BTERROR();
    outcome.error = "record " + std::to_string(holder) + ": " + DescribeCode(outcome.code);
    return outcome;
  }
  AddOutcome outcome = Change(holder, before.data(), record);
  outcome.replaced = outcome.ok;
  return outcome;
}

AddOutcome RecordAdder::Add(const uint8_t* record) {
  AddOutcome outcome;
  // Checking the unique keys before the write means a plain duplicate needs no undo.
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    if (Holder(k, record, outcome.error) != 0) {
      outcome.code = ErrDuplicateKey;
      return outcome;
    }
  }
  int32_t n = 0;
  // Taken before the add for comparison after a failure: a last record going from 10 to 11, or a
  // free count from 3 to 2, shows that a number was taken and has to be given back.
  const int32_t lastBefore = BTLASTREC(store_.fb());
  const int32_t freeBefore = BTFREERECS(store_.fb());
  BTADDREC(store_.fb(), &n, record);
  if (!BTOK()) {
    outcome.code = BTERROR();
    outcome.error = "record: " + DescribeCode(outcome.code);
    // A failed write leaves the number taken; a failed take leaves the chain as it was.
    const int32_t lastAfter = BTLASTREC(store_.fb());
    const int32_t freeAfter = BTFREERECS(store_.fb());
    if (n > 0 && (lastAfter > lastBefore || freeAfter < freeBefore)) BTDELETEREC(store_.fb(), n);
    return outcome;
  }
  outcome = AddKeys(n, record);
  if (!outcome.ok) BTDELETEREC(store_.fb(), n);
  return outcome;
}

// Sets key k of record n from `from` to `to` (either may be absent: nullptr). Returns the
// library's code when it refuses (0 when done), with nothing of this key changed.
int16_t RecordAdder::ChangeKey(int k, int32_t n, const std::string* from, const std::string* to) {
  KeyString key{};
  if (from != nullptr) {
    ToKeyString(*from, key);
    BTDELETEKEY(store_.fb(), static_cast<int16_t>(k + 1), n, key);
    if (!BTOK()) return BTERROR();
  }
  if (to != nullptr) {
    ToKeyString(*to, key);
    BTADDKEY(store_.fb(), static_cast<int16_t>(k + 1), n, key);
    if (!BTOK()) {
      const int16_t code = BTERROR();
      // code is saved before the old entry is put back, because that call sets the library's
      // status anew.
      if (from != nullptr) {
        ToKeyString(*from, key);
        BTADDKEY(store_.fb(), static_cast<int16_t>(k + 1), n, key);
      }
      return code;
    }
  }
  return 0;
}

AddOutcome RecordAdder::Change(int32_t n, const uint8_t* before, const uint8_t* after) {
  AddOutcome outcome;
  outcome.record = n;
  std::vector<std::string> was;
  std::vector<std::string> becomes;
  for (const KeyDef& key : schema_.keys) {
    // Both sides are cut to the key limit, so a difference beyond it does not count as a key
    // change.
    was.push_back(KeyFromRecord(schema_, key, before).substr(0, KestroMaxKeyLength));
    becomes.push_back(after == nullptr
                          ? std::string()
                          : KeyFromRecord(schema_, key, after).substr(0, KestroMaxKeyLength));
  }
  // Key by key; on a refusal the keys changed before are set back, so the record and its
  // keys stay in step.
  size_t done = 0;
  for (; done < schema_.keys.size(); ++done) {
    if (after != nullptr && was[done] == becomes[done]) continue;
    const int16_t code =
        ChangeKey(static_cast<int>(done), n, &was[done], after ? &becomes[done] : nullptr);
    if (code != 0) {
      outcome.code = code;
      outcome.error = KeyFailure(schema_, static_cast<int>(done), outcome.code);
      break;
    }
  }
  if (outcome.error.empty()) {
    if (after == nullptr) {
      BTDELETEREC(store_.fb(), n);
    } else {
      BTPUTREC(store_.fb(), n, after);
    }
    if (BTOK()) {
      outcome.ok = true;
      return outcome;
    }
    outcome.code = BTERROR();
    outcome.error = "record " + std::to_string(n) + ": " + DescribeCode(outcome.code);
  }
  // Undoes from the last changed key backwards, skipping the same unchanged keys as the loop
  // above. After a refusal at index 2 it takes 1, then 0, as ChangeKey deals with index 2 itself;
  // after a failed record write done equals the key count, so the whole list is gone through.
  while (done-- > 0) {
    if (after != nullptr && was[done] == becomes[done]) continue;
    ChangeKey(static_cast<int>(done), n, after ? &becomes[done] : nullptr, &was[done]);
  }
  return outcome;
}

AddOutcome RecordAdder::Remove(int32_t n) {
  std::vector<uint8_t> record(static_cast<size_t>(schema_.recordLength));
  BTGETREC(store_.fb(), n, record.data());
  if (!BTOK()) {
    AddOutcome outcome;
    outcome.record = n;
    outcome.code = BTERROR();
    outcome.error = "record " + std::to_string(n) + ": " + DescribeCode(outcome.code);
    return outcome;
  }
  return Change(n, record.data(), nullptr);
}

}  // namespace kestro_cli
