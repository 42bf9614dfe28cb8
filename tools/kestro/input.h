// Input for load: CSV with a header row that names the fields, or JSON lines (one object per
// line, members named after the fields). Each row becomes a record image; a row that does not
// fit is reported with its line number.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "schema.h"

namespace kestro_cli {

enum class InputFormat { Csv, JsonLines };

struct InputRow {
  int64_t line = 0;             // where the row begins, counted from 1
  std::vector<uint8_t> record;  // the record image when error is empty
  std::string error;            // why the row was refused
};

class InputReader {
 public:
  // Reads the CSV header at once; a column that names no field is a usage error.
  InputReader(std::istream& in, InputFormat format, const Schema& schema,
              const std::string& source);
  bool Next(InputRow& row);  // false at the end of the input

 private:
  bool NextCsvRecord(std::vector<std::string>& cells, int64_t& line, std::string& error);
  void StartRecord(std::vector<uint8_t>& record) const;

  std::istream& in_;
  InputFormat format_;
  const Schema& schema_;
  std::vector<int> columns_;  // field index per CSV column
  int64_t line_ = 0;          // lines consumed so far
};

InputFormat FormatFromName(const std::string& name, const std::string& input);

}  // namespace kestro_cli
