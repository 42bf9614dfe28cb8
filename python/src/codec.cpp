// Encoding and decoding typed values.
#include "codec.h"

#include <cstring>
#include <limits>

#include "errors.h"

namespace kestro_py {

namespace schema = kestro::schema;
using schema::Field;
using schema::FieldType;

namespace {

// Converts between Python values and the fixed-length record and key bytes of one schema. Encode
// starts from an empty image or a base record and hands each given value to EncodeField, which
// checks type and size before it writes; Decode reads each field back through FieldValue. Key
// reuses EncodeField on a scratch record and lets the schema cut the key out of it, so keys and
// records share the same checks, while KeyValue takes stored key bytes apart directly. Refusals
// are thrown as Raised, errors Python has already set as error_already_set.
std::string TypeOf(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The view points into keep for a str and into value itself for bytes, so both must outlive it.
// Sizes are in UTF-8 bytes, not characters: "é" counts as 2 against the field's length.
std::string_view TextBytes(py::handle value, const std::string& where, py::object& keep) {
  if (PyUnicode_Check(value.ptr())) {
    keep = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape"));
    if (!keep) throw py::error_already_set();
    return {PyBytes_AS_STRING(keep.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(keep.ptr()))};
  }
  if (PyBytes_Check(value.ptr())) {
    return {PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr()))};
  }
  ThrowType(where + ": a text field takes str (or bytes), not " + TypeOf(value));
}

// Writes the low length bytes of v, lowest first: 0x1234 in 2 bytes is stored as 34 12. A negative
// integer arrives as its two's complement, so -2 in 2 bytes becomes FE FF.
void StoreLittleEndian(uint8_t* p, int length, uint64_t v) {
  for (int i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The integer of a uint or int field, range-checked for its width.
uint64_t IntegerBits(const Field& field, py::handle value, const std::string& where) {
  // Python's bool is a subclass of int, so True would pass the first test and be stored as 1
  // without the second.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    ThrowType(where + ": an integer field takes int, not " + TypeOf(value));
  }
  const int bits = field.length * 8;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // An int beyond long long also returns -1, but sets overflow and raises nothing, so -1 alone
  // does not tell an error from a value.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  const std::string text = py::str(value).cast<std::string>();
  if (field.type == FieldType::Uint) {
    // Shifting a 64-bit one by 64 is undefined, so the full width is a case of its own. One byte
    // gives (1 << 8) - 1 = 255.
    const uint64_t max =
        bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
    uint64_t u = static_cast<uint64_t>(v);
    if (overflow > 0) {
      u = PyLong_AsUnsignedLongLong(value.ptr());
      if (PyErr_Occurred()) {
        PyErr_Clear();
        overflow = 2;
      } else {
        overflow = 0;
      }
    }
    if (overflow != 0 || v < 0 || u > max) {
      ThrowInput(where + ": " + text + " does not fit " + std::to_string(field.length) +
                 " bytes (0.." + std::to_string(max) + ")");
    }
    return u;
  }
  const int64_t max =
      bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  // For 2 bytes, max is 32767 and min is -32768. Derived from max, it stays within int64_t at 8
  // bytes too.
  const int64_t min = -max - 1;
  if (overflow != 0 || v > max || v < min) {
    ThrowInput(where + ": " + text + " does not fit " + std::to_string(field.length) + " bytes (" +
               std::to_string(min) + ".." + std::to_string(max) + ")");
  }
  return static_cast<uint64_t>(v);
}

// Reads an integer part of a key, highest byte first: 01 02 gives 258. The caller makes sure that
// length bytes remain from at on.
uint64_t BigEndian(const std::string& bytes, size_t at, int length) {
  uint64_t v = 0;
  for (int i = 0; i < length; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

// schema_ is declared before empty_, so it is already filled when EmptyRecord reads it. names_
// runs parallel to schema_.fields: Encode and Decode use one index for both.
Codec::Codec(schema::Schema s) : schema_(std::move(s)), empty_(schema::EmptyRecord(schema_)) {
  for (const Field& f : schema_.fields) {
    names_.push_back(py::reinterpret_steal<py::str>(PyUnicode_InternFromString(f.name.c_str())));
  }
}

// Writes only the field's own bytes, and only after the value has passed its checks. where opens
// the error message, so the same code can report a record's field or a key's part.
void Codec::EncodeField(const Field& field, py::handle value, uint8_t* record,
                        const std::string& where) const {
  uint8_t* p = record + field.offset;
  const size_t room = static_cast<size_t>(field.length);
  // None stands for the field's empty value, copied from the empty record; it does not mean "leave
  // as it is", even when a base record is being changed.
  if (value.is_none()) {
    std::memcpy(p, empty_.data() + field.offset, room);
    return;
  }
  switch (field.type) {
    case FieldType::Text: {
      py::object keep;
      const std::string_view text = TextBytes(value, where, keep);
      if (text.size() > room) {
        ThrowInput(where + ": " + std::to_string(text.size()) + " bytes, the field holds " +
                   std::to_string(room));
      }
      // The fill comes first because the record may hold an older value: "Jo" laid over "Maria"
      // would otherwise leave "Joria".
      std::memset(p, field.pad, room);
      std::memcpy(p, text.data(), text.size());
      return;
    }
    case FieldType::Uint:
    case FieldType::Int:
      StoreLittleEndian(p, field.length, IntegerBits(field, value, where));
      return;
    case FieldType::Bytes: {
      if (!PyBytes_Check(value.ptr()) && !PyByteArray_Check(value.ptr())) {
        ThrowType(where + ": a bytes field takes bytes, not " + TypeOf(value));
      }
      const std::string bytes = py::bytes(py::reinterpret_borrow<py::object>(value));
      if (bytes.size() > room) {
        ThrowInput(where + ": " + std::to_string(bytes.size()) + " bytes, the field holds " +
                   std::to_string(room));
      }
      std::memset(p, 0, room);
      std::memcpy(p, bytes.data(), bytes.size());
      return;
    }
  }
}

// Works on a copy, so a refused value leaves the base untouched. The base must hold at least
// recordLength bytes.
std::vector<uint8_t> Codec::Encode(py::handle mapping, const uint8_t* base) const {
  if (!PyDict_Check(mapping.ptr())) {
    static const py::object abstractMapping =
        py::module_::import("collections.abc").attr("Mapping");
    if (!py::isinstance(mapping, abstractMapping)) {
      ThrowType("a record is a mapping of field names to values, not " + TypeOf(mapping));
    }
    // A mapping that is not a dict is copied into one, so the recursion goes one level deep and
    // the code below can use the dict calls.
    return Encode(py::dict(py::reinterpret_borrow<py::object>(mapping)), base);
  }
  std::vector<uint8_t> record =
      base ? std::vector<uint8_t>(base, base + schema_.recordLength) : empty_;
  Py_ssize_t given = 0;
  for (size_t i = 0; i < schema_.fields.size(); ++i) {
    // The reference is borrowed from the dict. Null means either an absent key or a failed lookup,
    // and only PyErr_Occurred tells them apart.
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), names_[i].ptr());
    if (value == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      // Without a base each field must be named, if only with None; with one, an absent field
      // keeps the base's bytes.
      if (base == nullptr) ThrowInput("field " + schema_.fields[i].name + ": missing");
      continue;
    }
    ++given;
    EncodeField(schema_.fields[i], value, record.data(), "field " + schema_.fields[i].name);
  }
  // given counts the schema's fields found in the mapping, so a larger dict holds a key that is
  // not one of them. The search for its name is made only then.
  if (given != PyDict_Size(mapping.ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
      const std::string name = py::str(item.first).cast<std::string>();
      if (schema_.FieldIndex(name) >= 0) continue;
      std::string known;
      for (const Field& f : schema_.fields) known += (known.empty() ? "" : ", ") + f.name;
      ThrowInput("no field named \"" + name + "\" (the fields: " + known + ")");
    }
  }
  return record;
}

// Text loses its padding, whereas a bytes field comes back at its full length, including the zeros
// EncodeField filled it with.
py::object Codec::FieldValue(const Field& field, const uint8_t* record) const {
  const uint8_t* p = record + field.offset;
  switch (field.type) {
    case FieldType::Text: {
      const std::string text = schema::TrimPadding(p, static_cast<size_t>(field.length));
      PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                         "surrogateescape");
      if (s == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(s);
    }
    case FieldType::Uint:
      return py::int_(schema::LoadUnsigned(p, field.length));
    case FieldType::Int:
      return py::int_(schema::LoadSigned(p, field.length));
    case FieldType::Bytes:
      return py::bytes(reinterpret_cast<const char*>(p), static_cast<size_t>(field.length));
  }
  return py::none();
}

py::object Codec::Decode(const uint8_t* record) const {
  // The row type is called with positional arguments in schema order, so its parameters must
  // follow that order.
  if (rowType_) {
    py::tuple values(schema_.fields.size());
    for (size_t i = 0; i < schema_.fields.size(); ++i) {
      values[i] = FieldValue(schema_.fields[i], record);
    }
    return rowType_(*values);
  }
  py::dict out;
  for (size_t i = 0; i < schema_.fields.size(); ++i) {
    out[names_[i]] = FieldValue(schema_.fields[i], record);
  }
  return out;
}

// For a key of two parts, "x" and ("x",) both give one part and set partial, while ("x", 3) gives
// the whole key. An empty tuple is refused.
std::string Codec::Key(size_t k, py::handle value, bool* partial) const {
  const schema::KeyDef& def = schema_.keys.at(k);
  std::vector<py::handle> parts;
  const bool sequence = PyTuple_Check(value.ptr()) || PyList_Check(value.ptr());
  // A one-part key unwraps only a sequence of length 1. A longer one is passed on as the value
  // itself and refused by EncodeField as the wrong type.
  if (sequence && (def.parts.size() > 1 || py::len(value) == 1)) {
    for (py::handle part : py::reinterpret_borrow<py::sequence>(value)) parts.push_back(part);
  } else {
    parts.push_back(value);
  }
  if (parts.empty() || parts.size() > def.parts.size()) {
    ThrowInput("key " + def.name + ": takes 1.." + std::to_string(def.parts.size()) +
               " values, not " + std::to_string(parts.size()));
  }
  if (partial != nullptr) *partial = parts.size() < def.parts.size();
  std::vector<uint8_t> scratch = empty_;
  schema::KeyDef given = def;
  // Cutting the definition down to the given parts keeps the scratch record's empty values for the
  // other parts out of the key.
  given.parts.resize(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const Field& field = schema_.fields[def.parts[i]];
    // EncodeField would turn None into the field's empty value, and the key would then stand for
    // records that hold that value.
    if (parts[i].is_none())
      ThrowType("key " + def.name + ": field " + field.name + ": None is no key value");
    EncodeField(field, parts[i], scratch.data(), "key " + def.name + ": field " + field.name);
  }
  return schema::KeyFromRecord(schema_, given, scratch.data());
}

// Stops where the key's bytes end, so a short key gives fewer values; an empty one-part key gives
// None.
py::object Codec::KeyValue(size_t k, const std::string& key) const {
  const schema::KeyDef& def = schema_.keys.at(k);
  py::list values;
  size_t at = 0;
  for (size_t i = 0; i < def.parts.size() && at < key.size(); ++i) {
    const Field& field = schema_.fields[def.parts[i]];
    // A text field at the end takes all the bytes that remain; any other part takes at most its
    // field's length.
    const bool last = i + 1 == def.parts.size();
    const size_t length = last && field.type == FieldType::Text
                              ? key.size() - at
                              : std::min(key.size() - at, static_cast<size_t>(field.length));
    // An integer cut short has no value to compute, so its bytes are returned as they are by the
    // last branch.
    const bool whole = length == static_cast<size_t>(field.length);
    if (field.type == FieldType::Uint && whole) {
      values.append(py::int_(BigEndian(key, at, field.length)));
    } else if (field.type == FieldType::Int && whole) {
      const int bits = field.length * 8;
      // The stored sign bit is inverted so that negative numbers sort before positive ones as
      // unsigned bytes. In 2 bytes, 7F FE becomes FFFE here, and the extension below makes it -2.
      uint64_t v = BigEndian(key, at, field.length) ^ (uint64_t{1} << (bits - 1));
      if (bits < 64 && (v >> (bits - 1)) != 0) v |= ~uint64_t{0} << bits;  // sign-extend
      values.append(py::int_(static_cast<int64_t>(v)));
    } else if (field.type == FieldType::Text) {
      const std::string text =
          schema::TrimPadding(reinterpret_cast<const uint8_t*>(key.data() + at), length);
      PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                         "surrogateescape");
      if (s == nullptr) throw py::error_already_set();
      values.append(py::reinterpret_steal<py::object>(s));
    } else {
      values.append(py::bytes(key.data() + at, length));
    }
    at += length;
  }
  if (def.parts.size() == 1) return values.empty() ? py::object(py::none()) : py::object(values[0]);
  return py::tuple(values);
}

// Turns the schema's negative "not found" into an InputError, so callers get an index they can
// use.
size_t Codec::KeyIndex(const std::string& name, const std::string& path) const {
  const int k = schema_.KeyIndex(name);
  if (k >= 0) return static_cast<size_t>(k);
  std::string known;
  for (const schema::KeyDef& key : schema_.keys) known += (known.empty() ? "" : ", ") + key.name;
  ThrowInput(
      path + ": no key named \"" + name + "\" (the keys: " + (known.empty() ? "none" : known) + ")",
      path);
}

}  // namespace kestro_py
