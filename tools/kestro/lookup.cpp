// Opening a file block for a key command, and the truncation rule for typed values.
#include "lookup.h"

#include "errors.h"
#include "schema_files.h"
#include "settings.h"

namespace kestro_cli {

// Prepares a key command and serves its lookups: the constructor opens the files read-only, checks
// the schema against them and settles which key is meant. KeyOf then turns a typed value into key
// bytes, and Print reads a record and hands it to the printer. They share key, keyLength and the
// record_ buffer, which the constructor sets from the opened files.
KeyLookup::KeyLookup(const std::string& file, const std::string& schemaOption,
                     const std::string& keyOption, const std::string& formatName)
    : path(ParseFilePath(file)) {
  format = ParseOutputFormat(formatName);
  schema = FindSchema(path, schemaOption);
  store = std::make_unique<Store>(path);
  store->Open(Access::ReadOnly);
  if (schema) {
    const auto mismatches = SchemaMismatches(*schema, *store);
    if (!mismatches.empty())
      UsageError(file + ": the schema does not fit the files: " + mismatches.front());
  }
  if (store->keyCount() == 0) UsageError(file + ": the file block has no keys");
  // Caught only to put the file's name before the message; the exit code is kept.
  try {
    key = ResolveKey(keyOption, schema, store->keyCount());
  } catch (const ToolError& e) {
    Fail(e.exitCode(), file + ": " + e.what());
  }
  keyLength = store->Section(key).keyLength;
  record_.resize(static_cast<size_t>(store->recordLength()));
}

std::string KeyLookup::KeyOf(const std::string& value, bool hex, bool* partial) const {
  bool cut = false;
  const std::string full = KeyFromValue(schema, key, value, hex, partial, &cut);
  const size_t length = static_cast<size_t>(keyLength);
  // cut reports a shortening already done inside KeyFromValue, which the size alone would not
  // show. With a 24-byte key, a 30-byte value gives the note and its first 24 bytes.
  if (full.size() <= length && !cut) return full;
  Note() << "kestro: note: \"" << EscapeControlBytes(value) << "\" is longer than key " << key
         << " (" << keyLength << " bytes); its first " << keyLength
         << " bytes are looked up, as the library does\n";
  return full.substr(0, length);
}

void KeyLookup::Print(RecordPrinter& printer, int32_t ref, int64_t rank,
                      const std::string& entryKey) {
  // record_ has the file's own record length, so the read fits with or without a schema.
  BTGETREC(store->fb(), ref, record_.data());
  store->Check("cannot read record " + std::to_string(ref));
  EntryColumns entry{rank, entryKey};
  printer.Print(ref, record_.data(), static_cast<int32_t>(record_.size()), false, &entry);
}

std::string KeyLookup::Shown(const std::string& keyBytes) const {
  return EscapeControlBytes(KeyText(schema, key, keyBytes));
}

int32_t KeyLookup::Entries() const { return BTUSEDKEYS(store->fb(), static_cast<int16_t>(key)); }

}  // namespace kestro_cli
