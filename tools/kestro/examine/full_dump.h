// The full-fidelity dump: everything a file block holds, as text that survives pipes and mail,
// so that load --format kestro restores every record at its number, the free records with their
// bytes and chain order, every index entry and the schema, byte for byte.
//
//   {"format": "kestro-dump", "version": 1, "recordLength": 48,
//    "keys": [{"length": 20, "duplicates": true}, ...], "lastRecord": 300,
//    "freeChain": [9, 200], "schemaText": "...", "salvage": false}
//   R 1 <the record's bytes in hex>         every slot 1..lastRecord, free ones included
//   K 2 17 <the key's bytes in hex>          key 2's entry for record 17, in index order
//   E 300 900                                the end: records and entries written
//
// A salvage dump (read without trusting the index) has no K lines: load computes the keys from
// the schema instead.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "access/block.h"
#include "access/schema_files.h"

namespace kestro_cli {

struct FullDumpHeader {
  int32_t recordLength = 0;
  std::vector<kestro::KeySpec> keys;
  int32_t lastRecord = 0;
  std::vector<int32_t> freeChain;  // from the head
  std::optional<std::string> schemaText;
  bool salvage = false;
};

class FullDumpWriter {
 public:
  FullDumpWriter(std::ostream& out, const FullDumpHeader& header);
  void Record(int32_t n, const uint8_t* bytes);
  void Entry(int key, int32_t ref, const std::string& keyBytes);
  void End();

 private:
  std::ostream& out_;
  int32_t recordLength_;
  int64_t records_ = 0;
  int64_t entries_ = 0;
};

// Writes the whole file block: every record slot, the free chain and every index in order.
// Refuses (exit 1) a free chain that does not check out: dump --salvage is for damaged files.
void DumpFullFileBlock(std::ostream& out, const Block& block, const FilePath& path,
                       const std::string& schemaOption);

// The schema file's text as the dump keeps it: --schema, else NAME.json beside the files.
std::optional<std::string> SchemaTextFor(const FilePath& path, const std::string& schemaOption);

// The dump's first line, checked (exit 1 for what is not a dump of this version).
FullDumpHeader ParseFullDumpHeader(const std::string& text, const std::string& source);

// Ends the tool on a line of a dump that cannot be read (exit 1), naming the source and line.
[[noreturn]] void BadDump(const std::string& source, int64_t line, const std::string& why);

}  // namespace kestro_cli
