// Opening a file block for a key command, and the truncation rule for typed values.
#include "examine/key_lookup.h"

#include "access/schema_files.h"
#include "base/errors.h"
#include "base/settings.h"

namespace kestro_cli {

// Sets up what a command on one key needs, then serves its lookups from that state. The
// constructor's order matters: the schema can be compared only with an open block, the key
// resolved only once the key count is known, and its length read only once the key is resolved.
// KeyOf turns typed values into index keys, while Print and Shown turn stored data back into
// output.
KeyLookup::KeyLookup(const std::string& file, const std::string& schemaOption,
                     const std::string& keyOption, const std::string& formatName)
    : path(ParseFilePath(file)) {
  format = ParseOutputFormat(formatName);
  schema = FindSchema(path, schemaOption);
  block = std::make_unique<Block>(path);
  block->Open(Access::ReadOnly);
  if (schema) {
    const auto mismatches = SchemaMismatches(*schema, *block);
    if (!mismatches.empty())
      UsageError(file + ": the schema does not fit the files: " + mismatches.front());
  }
  if (block->keyCount() == 0) UsageError(file + ": the file block has no keys");
  try {
    key = ResolveKey(keyOption, schema, block->keyCount());
  } catch (const ToolError& e) {
    // Raised again with the same exit code, so that the message also names the file.
    Fail(e.exitCode(), file + ": " + e.what());
  }
  keyLength = block->Section(key).keyLength;
  record_.resize(static_cast<size_t>(block->recordLength()));
}

std::string KeyLookup::KeyOf(const std::string& value, bool hex, bool* partial) const {
  bool cut = false;
  std::string full;
  try {
    full = KeyFromValue(schema, key, value, hex, partial, &cut);
  } catch (const InputError& e) {  // a value its field cannot hold
    UsageError(path.given + ": " + e.what());
  }
  const size_t length = static_cast<size_t>(keyLength);
  // Both tests are needed, since the conversion can report a cut even when what it returns fits.
  // With a 20-byte key, 20 uncut bytes come back unchanged and 26 bytes are reduced to the first
  // 20. Shorter keys are not padded.
  if (full.size() <= length && !cut) return full;
  Note() << "kestro: note: \"" << EscapeControlBytes(value) << "\" is longer than key " << key
         << " (" << keyLength << " bytes); its first " << keyLength
         << " bytes are looked up, as the library does\n";
  return full.substr(0, length);
}

// Every call reads into the same record_ buffer, so the bytes of one record last only until the
// next call.
void KeyLookup::Print(RecordPrinter& printer, int32_t ref, int64_t rank,
                      const std::string& entryKey) {
  block->Check(block->fb().get(ref, RecordBuffer(record_)),
               "cannot read record " + std::to_string(ref));
  EntryColumns entry{rank, entryKey};
  printer.Print(ref, record_.data(), static_cast<int32_t>(record_.size()), false, &entry);
}

std::string KeyLookup::Shown(const std::string& keyBytes) const {
  return EscapeControlBytes(KeyText(schema, key, keyBytes));
}

int32_t KeyLookup::Entries() const {
  return block->Check(Index().size(), "cannot count the entries of key " + std::to_string(key));
}

}  // namespace kestro_cli
