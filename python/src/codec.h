// Typed values of a schema in Python: a record image from a mapping of field values and back, a
// key from the value of its fields and back. Text is UTF-8 (bytes that are not come back through
// surrogate escapes, and go in the same way), integers are ints, bytes fields are bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestro/schema.hpp"

namespace kestro_py {

namespace py = pybind11;

class Codec {
 public:
  explicit Codec(kestro::schema::Schema schema);

  const kestro::schema::Schema& schema() const { return schema_; }

  // The record image of a mapping that names every field; with base, a mapping of some fields
  // laid over that record. Raises Raised (InputError, TypeError) naming the field and the cause.
  std::vector<uint8_t> Encode(py::handle mapping, const uint8_t* base = nullptr) const;
  // A record as a dict of its fields, or row_type(*values) when one is set.
  py::object Decode(const uint8_t* record) const;
  void SetRowType(py::object rowType) { rowType_ = std::move(rowType); }

  // The key bytes of key k (0-based) for a value: the field's value for a one-part key, a tuple
  // of part values (fewer than the key has: a prefix, and partial is set) for a composite one.
  std::string Key(size_t k, py::handle value, bool* partial = nullptr) const;
  // A stored key's value: the part's value, or a tuple of them.
  py::object KeyValue(size_t k, const std::string& key) const;
  // Key k by its name, or raises InputError naming the keys there are.
  size_t KeyIndex(const std::string& name, const std::string& path) const;

 private:
  void EncodeField(const kestro::schema::Field& field, py::handle value, uint8_t* record,
                   const std::string& where) const;
  py::object FieldValue(const kestro::schema::Field& field, const uint8_t* record) const;

  kestro::schema::Schema schema_;
  std::vector<uint8_t> empty_;
  std::vector<py::str> names_;
  py::object rowType_;
};

}  // namespace kestro_py
