// The typed core: a file block and its schema, with every key kept in step with its record (an
// add, update or delete that a key refuses is taken back whole), the set of free records, loads
// from CSV or JSON lines, dumps, and the distribution of a key from its ranks. C++ only; call
// it under the library lock (LibraryCall). Failures throw Raised naming the file and the cause.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kestro.hpp"
#include "kestro/schema.hpp"
#include "objects.h"

namespace schema = kestro::schema;

namespace kestro_py {

struct LoadOptions {
  kestro::schema::InputFormat format = kestro::schema::InputFormat::Csv;
  kestro::schema::InputOptions input;
  int64_t maxErrors = 0;       // refused rows allowed before the load raises; -1: any number
  int64_t checkpoint = 50000;  // records between flushes of every page and both headers; 0: none
};

struct LoadSummary {
  int64_t loaded = 0;
  int64_t refused = 0;
  int64_t shortRows = 0;
  std::vector<std::string> ignored;   // columns or members the schema does not name
  std::vector<std::string> problems;  // "in.csv:17: field id: ..." per refused row
};

using Bucket = kestro::schema::Bucket;

class Table {
 public:
  Table(std::shared_ptr<FileBlockBox> box, kestro::schema::Schema schema);

  FileBlockBox& box() { return *box_; }
  const std::shared_ptr<FileBlockBox>& boxPtr() const { return box_; }
  const kestro::schema::Schema& schema() const { return schema_; }
  kestro::FileBlock& block() { return box_->block(); }

  // Reads the free chain of the data file (after an open).
  void ReadFreeRecords();
  bool InUse(kestro::RecordNumber n) const;
  int32_t size();  // records in use

  kestro::RecordNumber Add(const uint8_t* record);
  void Update(kestro::RecordNumber n, const uint8_t* after);
  void Remove(kestro::RecordNumber n);
  // Record n, or false when there is none in use of that number.
  bool Get(kestro::RecordNumber n, std::vector<uint8_t>& out);
  // Records first..first+count-1 as they lie, in one read; in-use flags beside.
  int32_t ReadRun(kestro::RecordNumber first, int32_t count, std::vector<uint8_t>& out);

  // A load of rows as the tool's load takes them. Takes the library lock in batches, so other
  // threads' calls go between them; call it with the GIL released and the lock not held.
  LoadSummary Load(std::istream& in, const std::string& source, const LoadOptions& options);
  // Every record in use, in number order or in the order of key k (0-based; -1: by number),
  // as loadable CSV or JSON lines; the number written. Same locking as Load.
  int64_t Dump(std::ostream& out, kestro::schema::OutputFormat format, int key);

  // The key k (0-based) of a record image.
  std::string KeyOf(size_t k, const uint8_t* record) const;
  // `buckets` buckets of equal width between the smallest and the largest key of key k.
  std::vector<Bucket> Histogram(size_t k, int buckets);

  std::string path() const { return box_->path(); }

  // No record in use and every index empty: a load may build the indexes in one sorted pass.
  bool HoldsNothing();

 private:
  struct RefusedRow {
    int64_t line = 0;
    std::string why;
    kestro::RecordNumber record = 0;  // a record taken back at the end; 0 for a row not added
  };
  // A load into a file block that holds nothing, as the tool's: every record added at once, each
  // index then built in one sorted pass; the records that insertion row by row would refuse (a
  // key an earlier kept row holds in a unique index) taken back at the end.
  LoadSummary LoadSorted(schema::InputReader& reader, const std::string& source,
                         const LoadOptions& options);
  // Writes every index from the builds, leaving out the records given; on a failure the file
  // block is made empty again, as before the load.
  void FinishBuilds(std::vector<kestro::IndexBuild>& builds,
                    const std::vector<kestro::RecordNumber>& leftOut);

  void SetFree(kestro::RecordNumber n, bool isFree);
  // Moves key k of record n from `from` to `to` (either may be absent); the library's refusal
  // (nothing of this key changed) or success.
  kestro::Status ChangeKey(size_t k, kestro::RecordNumber n, const std::string* from,
                           const std::string* to);
  // "PATH: what: ErrXxx (code): text; after"
  [[noreturn]] void Refused(const kestro::Status& s, const std::string& what,
                            const std::string& after);

  std::shared_ptr<FileBlockBox> box_;
  kestro::schema::Schema schema_;
  std::vector<bool> free_;  // [n]: record n is free
};

// Codes that end a writing run (the files failed) rather than refuse one row's values.
bool IsFileFailure(int16_t code);

}  // namespace kestro_py
