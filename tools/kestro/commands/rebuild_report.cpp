// The printers of kestro rebuild: a line per step in text, one document in JSON.
#include "commands/rebuild_report.h"

#include <iostream>

#include "access/schema_files.h"
#include "base/figures.h"

namespace kestro_cli {

namespace {

// At most one outcome is printed, and `none` is tested before `restored`, so a header without free
// records never reads as a failure. When the chain was not followed, each reason gets its own line
// before the line that tells what it means for the records.
void PrintFreeRecordsText(const RebuildReport::FreeRecords& f) {
  if (f.none) {
    std::cout << "free records: none\n";
  } else if (!f.restored) {
    for (const std::string& p : f.problems) std::cout << "free records: " << p << '\n';
    std::cout << "free records: not restored; records deleted before come back as live records\n";
  } else {
    std::cout << "free records: " << Counted(f.count, "deleted record")
              << (f.count == 1 ? " stays deleted" : " stay deleted");
    // The old header's figure appears only where it disagrees: with count 3 and oldHeaderCount 5
    // the line ends in "(the old header counted 5)", with 5 and 5 it ends after "stay deleted".
    if (f.count != f.oldHeaderCount)
      std::cout << " (the old header counted " << Grouped(f.oldHeaderCount) << ")";
    std::cout << '\n';
  }
}

void PrintKeysText(const RebuildReport& r) {
  if (r.keys == RebuildReport::Keys::NoSchema) {
    std::cout << "keys: not restored (no schema to compute them from); the indexes are empty\n";
    return;
  }
  // NoKeys and NotReached print nothing here; only the JSON document tells NoKeys apart, as the
  // state "none".
  if (r.keys != RebuildReport::Keys::Added) return;
  // `refused` holds just the first refusals, so there can be fewer of these lines than the
  // notIndexed total printed below.
  for (const RebuildReport::Refused& k : r.refused) {
    std::cout << "keys: record " << k.record << ": key " << k.key << ": " << k.error << " (\""
              << k.value << "\"); its keys are not indexed\n";
  }
  std::cout << "keys: added the keys of " << Counted(r.keysAdded, "record") << " ("
            << Rate(r.keysAdded, r.seconds) << ")";
  if (r.notIndexed > 0)
    std::cout << "; " << Counted(r.notIndexed, "record") << " could not be indexed";
  std::cout << '\n';
}

// The switch has no default, which lets the compiler warn when an enumerator is added without a
// name. NotReached breaks out to the final return, which also covers a value outside the
// enumeration.
const char* KeysName(RebuildReport::Keys keys) {
  switch (keys) {
    case RebuildReport::Keys::NoKeys:
      return "none";  // the file block has no keys
    case RebuildReport::Keys::NoSchema:
      return "empty";  // no schema to compute them from
    case RebuildReport::Keys::Added:
      return "added";
    case RebuildReport::Keys::NotReached:
      break;
  }
  return "not reached";
}

nlohmann::ordered_json FreeRecordsJson(const RebuildReport::FreeRecords& f) {
  // "restored" is also true when there was nothing to restore, so a reader of the JSON needs one
  // flag only to know that no deleted record came back.
  nlohmann::ordered_json doc = {{"restored", f.none || f.restored}, {"count", f.count}};
  doc["oldHeaderCount"] = f.oldHeaderCount;
  if (!f.problems.empty()) doc["problems"] = f.problems;
  return doc;
}

nlohmann::ordered_json KeysJson(const RebuildReport& r) {
  nlohmann::ordered_json doc = {{"state", KeysName(r.keys)}};
  if (r.keys != RebuildReport::Keys::Added) return doc;
  doc["recordsIndexed"] = r.keysAdded;
  doc["recordsNotIndexed"] = r.notIndexed;
  // Made an array before the loop: without it a rebuild with no refusals would give null instead
  // of an empty list.
  doc["refused"] = nlohmann::ordered_json::array();
  for (const RebuildReport::Refused& k : r.refused) {
    doc["refused"].push_back(
        {{"record", k.record}, {"key", k.key}, {"value", k.value}, {"error", k.error}});
  }
  doc["seconds"] = r.seconds;
  return doc;
}

}  // namespace

void PrintRebuildText(const RebuildReport& r) {
  if (r.notOpened) {
    std::cout << "the files did not open (" << *r.notOpened << "); rebuilding from the data file\n";
  }
  if (r.partial) {
    std::cout << "partial last record: " << Grouped(r.partial->bytes) << " bytes after record "
              << Grouped(r.partial->afterRecord) << " saved to " << r.partial->savedTo
              << " and cut off\n";
  }
  // Without new headers the text ends here, after the lines about the failed open and the cut
  // record, which may already have changed the data file.
  if (!r.rebuilt) return;
  std::cout << "rebuilt " << r.file << ": " << Counted(r.records, "record") << " of "
            << r.recordLength << " bytes, " << r.indexes << " empty index"
            << (r.indexes == 1 ? "" : "es") << '\n';
  if (r.freeRecords.reached) PrintFreeRecordsText(r.freeRecords);
  if (r.suspects) {
    // `zeros` is a part of `deleted`, not an addition to it: 5 deleted with 3 zeros means that 2
    // held a free-chain link.
    std::cout << "suspect records: " << Grouped(r.suspects->deleted) << " that hold all zeros ("
              << Grouped(r.suspects->zeros) << ") or a free-chain link were deleted, and "
              << Grouped(r.suspects->keptLive)
              << " whose first 4 bytes may be a free-chain link stay live; all are saved to "
              << r.suspects->savedTo << '\n';
  }
  PrintKeysText(r);
  if (r.stopped) {
    std::cout << "stopped by " << r.stopped->signal << " after record "
              << Grouped(r.stopped->afterRecord) << " of " << Grouped(r.stopped->lastRecord)
              << "; the indexes are incomplete: run rebuild again\n";
  }
}

// There is no early return as in the text: each section depends on its own field. "file", "opened"
// and "rebuilt" are present in every document, while a section that was not reached is left out
// rather than written as null or zero.
void PrintRebuildJson(const RebuildReport& r) {
  nlohmann::ordered_json doc = {{"file", r.file}, {"opened", !r.notOpened}};
  if (r.notOpened) doc["openError"] = *r.notOpened;
  if (r.partial) {
    doc["partialRecord"] = {{"bytes", r.partial->bytes},
                            {"afterRecord", r.partial->afterRecord},
                            {"savedTo", r.partial->savedTo}};
  }
  doc["rebuilt"] = r.rebuilt;
  if (r.rebuilt) {
    doc["records"] = r.records;
    doc["recordLength"] = r.recordLength;
    doc["indexes"] = r.indexes;
  }
  if (r.freeRecords.reached) doc["freeRecords"] = FreeRecordsJson(r.freeRecords);
  if (r.suspects) {
    doc["suspectRecords"] = {{"deleted", r.suspects->deleted},
                             {"allZeros", r.suspects->zeros},
                             {"keptLive", r.suspects->keptLive},
                             {"savedTo", r.suspects->savedTo}};
  }
  // NotReached drops the whole section, so the name "not reached" does not show up through this
  // printer.
  if (r.keys != RebuildReport::Keys::NotReached) doc["keys"] = KeysJson(r);
  if (r.stopped) {
    doc["stopped"] = {{"signal", r.stopped->signal},
                      {"afterRecord", r.stopped->afterRecord},
                      {"lastRecord", r.stopped->lastRecord}};
  }
  std::cout << JsonText(doc, 2) << '\n';
}

}  // namespace kestro_cli
