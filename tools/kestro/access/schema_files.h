// The schema a command works with, found beside the files or given with --schema, checked
// against the files, and the --key argument resolved through it. The tool keeps a file block's
// schema as NAME.json beside NAME.MDA and NAME.MIN (create --schema).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "access/block.h"
#include "base/file_path.h"
#include "kestro/schema.hpp"

namespace kestro_cli {

// The names of the schema layer the commands use.
using kestro::schema::BytesToPlaceholders;
using kestro::schema::CsvCell;
using kestro::schema::EmptyRecord;
using kestro::schema::EncodeFieldJson;
using kestro::schema::EncodeFieldText;
using kestro::schema::EntryColumns;
using kestro::schema::EscapeControlBytes;
using kestro::schema::Field;
using kestro::schema::FieldJson;
using kestro::schema::FieldText;
using kestro::schema::FieldType;
using kestro::schema::FromHex;
using kestro::schema::HasControlBytes;
using kestro::schema::InputError;
using kestro::schema::InputFormat;
using kestro::schema::InputOptions;
using kestro::schema::InputReader;
using kestro::schema::InputRow;
using kestro::schema::IsValidUtf8;
using kestro::schema::JsonEscapesToPlaceholders;
using kestro::schema::JsonText;
using kestro::schema::KeyDef;
using kestro::schema::KeyFromRecord;
using kestro::schema::KeyFromValue;
using kestro::schema::KeyJson;
using kestro::schema::KeyText;
using kestro::schema::LoadSchemaFile;
using kestro::schema::LoadSigned;
using kestro::schema::LoadUnsigned;
using kestro::schema::OutputFormat;
using kestro::schema::ParseSchema;
using kestro::schema::ParseSchemaText;
using kestro::schema::ParseSigned;
using kestro::schema::ParseUnsigned;
using kestro::schema::PlaceholdersToBytes;
using kestro::schema::PlaceholdersToJsonEscapes;
using kestro::schema::RecordJson;
using kestro::schema::RecordPrinter;
using kestro::schema::RecordText;
using kestro::schema::Schema;
using kestro::schema::SchemaError;
using kestro::schema::ToHex;
using kestro::schema::TrimPadding;
using kestro::schema::TypeName;
using kestro::schema::UncarriedByte;

// The schema a command works with: --schema when given, else NAME.json beside the files when it
// exists, else none.
std::optional<Schema> FindSchema(const FilePath& path, const std::string& option);

// Problems of a schema against the open files (see kestro::schema::SchemaMismatches).
std::vector<std::string> SchemaMismatches(const Schema& schema, const Block& block);

// Resolves a --key argument: a key number 1..count, or a key name of the schema.
int ResolveKey(const std::string& argument, const std::optional<Schema>& schema, int keyCount);

}  // namespace kestro_cli
