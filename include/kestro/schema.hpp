// kestro/schema.hpp: the schema layer, for any client of the C++ layer that works with typed
// records: the schema document (fields, keys, their checks), the field and key codecs, the byte
// escapes of text and JSON, and the readers and writers of CSV, JSON lines and text. Link the
// target kestro_schema (it uses nlohmann_json). Everything is in namespace kestro::schema; a
// schema or an input that cannot be used throws SchemaError, a value that does not fit its field
// InputError.
#ifndef KESTRO_SCHEMA_HPP
#define KESTRO_SCHEMA_HPP

#include "kestro/schema/document.hpp"
#include "kestro/schema/escapes.hpp"
#include "kestro/schema/fields.hpp"
#include "kestro/schema/histogram.hpp"
#include "kestro/schema/keys.hpp"
#include "kestro/schema/reader.hpp"
#include "kestro/schema/writer.hpp"

#endif  // KESTRO_SCHEMA_HPP
