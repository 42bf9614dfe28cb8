// Reading the format options.
#include "base/format_options.h"

#include <cstring>

#include "base/errors.h"

namespace kestro_cli {

using kestro::schema::InputFormat;
using kestro::schema::OutputFormat;

namespace {

// The size test comes first because text.size() - n would wrap around for a text shorter than the
// tail. Case counts: "in.JSONL" does not end with ".jsonl".
bool EndsWith(const std::string& text, const char* tail) {
  const size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

OutputFormat ParseOutputFormat(const std::string& name) {
  if (name == "text") return OutputFormat::Text;
  if (name == "csv") return OutputFormat::Csv;
  if (name == "tsv") return OutputFormat::Tsv;
  if (name == "json") return OutputFormat::Json;
  if (name == "hex") return OutputFormat::Hex;
  UsageError("--format is text, csv, tsv, json or hex, not \"" + name + "\"");
}

InputFormat FormatFromName(const std::string& name, const std::string& input) {
  // Both names give one format, since they differ only in the delimiter, which DelimiterFromOption
  // picks from the same name.
  if (name == "csv" || name == "tsv") return InputFormat::Csv;
  if (name == "jsonl" || name == "json")
    return InputFormat::JsonLines;  // dump writes json as lines
  if (!name.empty()) UsageError("--format is csv, tsv, jsonl or json, not \"" + name + "\"");
  return EndsWith(input, ".jsonl") || EndsWith(input, ".json") || EndsWith(input, ".ndjson")
             ? InputFormat::JsonLines
             : InputFormat::Csv;
}

char DelimiterFromOption(const std::string& option, const std::string& input,
                         const std::string& format) {
  if (option.empty()) {
    // A given format outweighs the extension: "csv" with in.tsv yields a comma, while an empty
    // format with in.tsv yields a tab.
    const bool tabs =
        format == "tsv" || (format.empty() && (EndsWith(input, ".tsv") || EndsWith(input, ".tab")));
    return tabs ? '\t' : ',';
  }
  // The second spelling is two characters, a backslash and a t; a real tab byte passes the
  // one-byte test below.
  if (option == "tab" || option == "\\t") return '\t';
  if (option.size() != 1 || option[0] == '"' || option[0] == '\n' || option[0] == '\r') {
    UsageError("--delimiter is one byte other than a quote or a line break (or \"tab\"), not \"" +
               option + "\"");
  }
  return option[0];
}

int CommentFromOption(const std::string& option) {
  if (option.empty()) return -1;
  if (option.size() != 1 || option[0] == '"' || option[0] == '\n' || option[0] == '\r') {
    UsageError("--comment is one byte other than a quote or a line break, not \"" + option + "\"");
  }
  // Going through unsigned char keeps bytes from 0x80 up positive: 0xFF becomes 255, not the -1
  // that stands for no comment byte.
  return static_cast<unsigned char>(option[0]);
}

}  // namespace kestro_cli
