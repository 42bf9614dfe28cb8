// Writing the full-fidelity dump, and reading its header line.
#include "examine/full_dump.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "access/schema_files.h"
#include "base/errors.h"
#include "base/files.h"
#include "examine/walk.h"

namespace kestro_cli {

namespace {

// Turns an open file block into dump lines and turns a dump's first line back into a header.
// DumpFullFileBlock checks the free chain, fills a FullDumpHeader and hands it to a
// FullDumpWriter, which writes the header line as it is constructed. The records and then each
// key's entries pass through the same writer, which counts them until End puts both totals on the
// last line. ParseFullDumpHeader reads back what HeaderJson wrote, so a field changed in one must
// change in the other.
constexpr const char* kFormatName = "kestro-dump";
constexpr int kVersion = 1;

// The ordered JSON type keeps the fields in the order given here, so the line opens with the
// format name.
nlohmann::ordered_json HeaderJson(const FullDumpHeader& h) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const kestro::KeySpec& k : h.keys)
    keys.push_back({{"length", k.length}, {"duplicates", k.duplicates}});
  nlohmann::ordered_json doc = {{"format", kFormatName},          {"version", kVersion},
                                {"recordLength", h.recordLength}, {"keys", keys},
                                {"lastRecord", h.lastRecord},     {"freeChain", h.freeChain}};
  // Without a schema the field is left out rather than written empty, and the parser tells the two
  // apart by its presence.
  if (h.schemaText) doc["schemaText"] = *h.schemaText;
  doc["salvage"] = h.salvage;
  return doc;
}

}  // namespace

void BadDump(const std::string& source, int64_t line, const std::string& why) {
  Fail(kExitProblems, source + ":" + std::to_string(line) + ": " + why);
}

FullDumpHeader ParseFullDumpHeader(const std::string& text, const std::string& source) {
  FullDumpHeader h;
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    // The object test comes first because value() throws on any other JSON type, which would end
    // in the less helpful message below. A format field that is not a string still takes that
    // path.
    if (!doc.is_object() || doc.value("format", "") != kFormatName)
      BadDump(source, 1, "not a kestro dump (dump --format kestro writes one)");
    if (doc.at("version").get<int>() != kVersion)
      BadDump(source, 1, "a dump of version " + doc.at("version").dump() + ", not 1");
    h.recordLength = doc.at("recordLength").get<int32_t>();
    for (const auto& k : doc.at("keys"))
      h.keys.push_back({k.at("length").get<int>(), k.at("duplicates").get<bool>()});
    h.lastRecord = doc.at("lastRecord").get<int32_t>();
    h.freeChain = doc.at("freeChain").get<std::vector<int32_t>>();
    if (doc.contains("schemaText")) h.schemaText = doc.at("schemaText").get<std::string>();
    // A header without this field reads as an ordinary dump, not a salvage one.
    h.salvage = doc.value("salvage", false);
  } catch (const nlohmann::json::exception& e) {
    BadDump(source, 1, "the dump's header is not readable: " + kestro::schema::JsonErrorText(e));
  }
  // These figures parsed as numbers but could not describe a file block. A lastRecord of 0 passes,
  // since a block may hold no records.
  if (h.recordLength < 1 || h.lastRecord < 0 || h.keys.size() > KestroMaxKeys)
    BadDump(source, 1, "the dump's header is not readable: figures out of range");
  return h;
}

FullDumpWriter::FullDumpWriter(std::ostream& out, const FullDumpHeader& header)
    : out_(out), recordLength_(header.recordLength) {
  out_ << HeaderJson(header).dump() << '\n';
}

// Reads exactly recordLength_ bytes from the pointer, so the caller must supply a whole record.
void FullDumpWriter::Record(int32_t n, const uint8_t* bytes) {
  out_ << "R " << n << ' ' << ToHex(bytes, static_cast<size_t>(recordLength_)) << '\n';
  ++records_;
}

void FullDumpWriter::Entry(int key, int32_t ref, const std::string& keyBytes) {
  out_ << "K " << key << ' ' << ref << ' ' << ToHex(keyBytes) << '\n';
  ++entries_;
}

void FullDumpWriter::End() { out_ << "E " << records_ << ' ' << entries_ << '\n'; }

std::optional<std::string> SchemaTextFor(const FilePath& path, const std::string& schemaOption) {
  const std::string file = schemaOption.empty() ? path.schemaFile() : schemaOption;
  if (FileLength(file) < 0) return std::nullopt;
  // Binary mode keeps line endings as they are stored, so the text can be restored byte for byte.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void DumpFullFileBlock(std::ostream& out, const Block& block, const FilePath& path,
                       const std::string& schemaOption) {
  const KestroSectionInfo records = block.Section(0);
  const FreeChain chain = WalkFreeChain(block.fb(), 0, records, "record free chain");
  // Checked before the writer exists, because its constructor already writes: a refused file block
  // leaves no partial dump in the output.
  if (!chain.sound) {
    Fail(kExitProblems, path.given + ": " + chain.problems.front() +
                            "; dump --salvage reads the records without trusting the file block");
  }
  FullDumpHeader header;
  header.recordLength = records.slotSize;
  header.keys = block.keySpecs();
  header.lastRecord = records.slotCount;
  header.freeChain = chain.order;
  header.schemaText = SchemaTextFor(path, schemaOption);
  FullDumpWriter writer(out, header);
  const int32_t read = ReadRecords(block.fb(), records.slotSize, 1, records.slotCount,
                                   [&](int32_t n, const uint8_t* bytes) {
                                     writer.Record(n, bytes);
                                     return true;
                                   });
  // A short count means reading stopped early: 4 of 10 read names record 5. The lines before it
  // are already out, but no E line follows, which marks the dump as incomplete.
  if (read != records.slotCount)
    block.FailWith("cannot read record " + std::to_string(read + 1),
                   kestro::Status::failure(ErrShortRead), kExitProblems);
  for (int k = 1; k <= block.keyCount(); ++k) {
    block.ForEachEntry(k, nullptr, [&](const kestro::Entry& e, int64_t) {
      writer.Entry(k, e.record(), std::string(e.key()));
      return true;
    });
  }
  writer.End();
}

}  // namespace kestro_cli
