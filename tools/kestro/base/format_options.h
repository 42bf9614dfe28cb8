// The options that choose a format: --format of the output, and load's --format, --delimiter
// and --comment of its input.
#pragma once

#include <string>

#include "kestro/schema.hpp"

namespace kestro_cli {

// text, csv, tsv, json or hex; a usage error for any other name.
kestro::schema::OutputFormat ParseOutputFormat(const std::string& name);

// The format from --format (csv, tsv, jsonl or json, which is JSON lines as dump writes them),
// else from INPUT's extension (.jsonl, .json, .ndjson; else delimited text).
kestro::schema::InputFormat FormatFromName(const std::string& name, const std::string& input);
// The delimiter from --delimiter ("," ";" "|", "tab" or "\t"), else tab for --format tsv or (with
// no --format) a .tsv or .tab INPUT, and a comma otherwise; a usage error for anything but one
// byte.
char DelimiterFromOption(const std::string& option, const std::string& input,
                         const std::string& format);
// The comment byte from --comment ("#"), -1 when the option is empty.
int CommentFromOption(const std::string& option);

}  // namespace kestro_cli
