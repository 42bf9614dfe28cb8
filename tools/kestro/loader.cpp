// Adding and removing records together with their keys.
#include "loader.h"

#include "errors.h"
#include "key_codec.h"

namespace kestro_cli {

namespace {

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
      outcome.error = KeyFailure(schema_, static_cast<int>(k), code) + " (\"" +
                      KeyText(schema_, static_cast<int>(k) + 1, FromKeyString(key)) + "\")";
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

AddOutcome RecordAdder::Add(const uint8_t* record) {
  AddOutcome outcome;
  int32_t n = 0;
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

AddOutcome RecordAdder::Remove(int32_t n) {
  AddOutcome outcome;
  outcome.record = n;
  std::vector<uint8_t> record(static_cast<size_t>(schema_.recordLength));
  BTGETREC(store_.fb(), n, record.data());
  if (!BTOK()) {
    outcome.code = BTERROR();
    outcome.error = "record " + std::to_string(n) + ": " + DescribeCode(outcome.code);
    return outcome;
  }
  for (size_t k = 0; k < schema_.keys.size(); ++k) {
    KeyString key{};
    ToKeyString(KeyFromRecord(schema_, schema_.keys[k], record.data()), key);
    BTDELETEKEY(store_.fb(), static_cast<int16_t>(k + 1), n, key);
    if (!BTOK()) {
      outcome.code = BTERROR();
      outcome.error = KeyFailure(schema_, static_cast<int>(k), outcome.code);
      return outcome;
    }
  }
  BTDELETEREC(store_.fb(), n);
  if (!BTOK()) {
    outcome.code = BTERROR();
    outcome.error = "record " + std::to_string(n) + ": " + DescribeCode(outcome.code);
    return outcome;
  }
  outcome.ok = true;
  return outcome;
}

}  // namespace kestro_cli
