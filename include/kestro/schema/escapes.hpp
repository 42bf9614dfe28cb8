// kestro/schema/escapes.hpp: values are bytes, not text: these escapes keep every byte visible
// in text output and recoverable in JSON.
//
// Text output: control bytes (0..31, 127), a backslash and a quote become \n \r \t \0 \\ \" or
// \xNN, so that a value never breaks a line or hides a byte.
//
// JSON output: a byte that is not part of valid UTF-8 (always 0x80..0xFF) is written as the
// escape \udcNN, a lone low surrogate that valid text never holds (as Python's surrogateescape
// does); a reader turns \udc80..\udcff back into the byte (not after a high surrogate, where
// it completes a character). In memory such a byte travels as the private-use character
// U+10FF00 + NN, which nlohmann::json reads and writes as ordinary UTF-8; a value that holds one
// of those characters U+10FF80..U+10FFFF itself has its bytes escaped, so it too comes back.
// Part of the schema layer; include "kestro/schema.hpp".
#ifndef KESTRO_SCHEMA_ESCAPES_HPP
#define KESTRO_SCHEMA_ESCAPES_HPP

#include <string>

namespace kestro::schema {

std::string EscapeControlBytes(const std::string& text);
bool HasControlBytes(const std::string& text);

bool IsValidUtf8(const std::string& text);
// Bytes that are not valid UTF-8 become placeholder characters; valid text is returned as it is.
std::string BytesToPlaceholders(const std::string& bytes);
// Placeholder characters back into their bytes.
std::string PlaceholdersToBytes(const std::string& text);
// In serialised JSON: placeholder characters into \udcNN escapes.
std::string PlaceholdersToJsonEscapes(const std::string& json);
// In JSON text to be parsed: \udcNN escapes into escaped placeholder characters (a surrogate pair).
std::string JsonEscapesToPlaceholders(const std::string& json);

}  // namespace kestro::schema

#endif  // KESTRO_SCHEMA_ESCAPES_HPP
