// Bindings of the raw level.
#include "raw.h"

#include <pybind11/stl.h>

#include <optional>
#include <vector>

#include "call.h"
#include "entries.h"
#include "errors.h"
#include "iterator.h"
#include "switches.h"

namespace kestro_py {

namespace py = pybind11;
using kestro::RecordNumber;

namespace {

using BoxPtr = std::shared_ptr<FileBlockBox>;

// A view of one key index of a file block.
struct IndexBox {
  // Shared with the Python FileBlock object: an Index that outlives it in Python still holds the
  // file block, and through that the task.
  BoxPtr owner;
  int key = 0;
  // A fresh kestro::Index for each call. Between calls an IndexBox remembers only the key number,
  // so it says nothing about whether the files are open or how the key is declared.
  kestro::Index index() const { return owner->block().index(key); }
  // The Where holds a reference to *owner and the bare pointer what, so it is for use at once in
  // the failing call and must not be stored beyond this IndexBox.
  Where at(const char* what) const { return Where{*owner, what, key}; }
};

// Returns a new reference, or nullptr with the Python error set when the bytes object cannot be
// made. It has the same signature as EntryObject so that EntrySource can hold either in one
// pointer.
PyObject* KeyObject(const kestro::Entry& e) {
  return PyBytes_FromStringAndSize(e.key().data(), static_cast<Py_ssize_t>(e.key().size()));
}

// Entries of a walk as (key, record number) tuples, or keys alone.
class EntrySource : public ValueSource {
 public:
  // The choice between keys and tuples is made once here, as a function pointer, so Next need not
  // test a flag for each entry.
  EntrySource(std::unique_ptr<EntryWalk> walk, bool keysOnly)
      : walk_(std::move(walk)), make_(keysOnly ? KeyObject : EntryObject) {}
  PyObject* Next() override {
    kestro::Entry ready;
    // An entry the walk has ready is handed out without a LibraryCall, so the lock is paid for
    // only when the walk must go to the library for more. This is why changes() on the file block
    // may be read without the lock.
    if (walk_->NextReady(ready)) return make_(ready);
    std::optional<kestro::Entry> e;
    {
      // The inner scope ends the LibraryCall before the Python object is made. The entry is
      // therefore taken out into e, which outlives the scope; an empty e is the end of the walk.
      LibraryCall call;
      e = walk_->Next();
    }
    return e ? make_(*e) : nullptr;
  }

 private:
  std::unique_ptr<EntryWalk> walk_;
  PyObject* (*make_)(const kestro::Entry&);
};

// Turns the Python declaration into specs in the order given, which is the order of the key
// numbers: [20, (8, True)] gives {20, no duplicates} as key 1 and {8, duplicates} as key 2.
// Lengths and the number of keys are not checked here; the specs go to the library as they are.
std::vector<kestro::KeySpec> KeySpecs(const py::iterable& keys) {
  std::vector<kestro::KeySpec> specs;
  for (py::handle item : keys) {
    if (py::isinstance<py::int_>(item)) {
      specs.push_back({item.cast<int>(), false});
      continue;
    }
    // The borrow checks nothing, so the isinstance test must come before len is asked of it. An
    // item that is neither an int nor a sequence of two ends in the type error.
    auto pair = py::reinterpret_borrow<py::sequence>(item);
    if (!py::isinstance<py::sequence>(item) || py::len(pair) != 2) {
      ThrowType("a key is declared as its length or as (length, duplicates)");
    }
    specs.push_back({pair[0].cast<int>(), pair[1].cast<bool>()});
  }
  return specs;
}

// Copies the bytes into a string of its own. A walk goes on long after the call that started it,
// while a view from BytesOf is good only as long as the Python argument lives.
std::optional<std::string> OptionalBytes(const py::object& value, const char* what) {
  if (value.is_none()) return std::nullopt;
  return std::string(BytesOf(value, what));
}

// Shared by iteration, reversed, keys and range. The bounds are converted before the walk is made,
// so a bound of the wrong type raises at the call and not at the first step. A bound of None
// leaves its side unset.
py::object WalkOf(const IndexBox& idx, const py::object& lo, const py::object& hi, bool reverse,
                  bool keysOnly = false) {
  KeyBounds bounds;
  bounds.lo = OptionalBytes(lo, "lo");
  // The upper bound kept is PrefixEnd of hi, not hi itself: with hi = b"SM" the walk must still
  // take in b"SMITH", which sorts after b"SM".
  if (auto prefix = OptionalBytes(hi, "hi")) bounds.beyond = PrefixEnd(*prefix);
  return MakeIterator(std::make_unique<EntrySource>(
      std::make_unique<EntryWalk>(idx.owner, idx.key, std::move(bounds), reverse), keysOnly));
}

// A library-wide setting changed under the library's lock; a refusal raises, naming `what`.
template <class Change>
void ChangeSetting(Change change, const std::string& what) {
  // The status is carried out of the locked scope and checked after it, so the exception is built
  // and thrown with the LibraryCall already ended. The other bindings here follow the same
  // pattern.
  kestro::Status s;
  {
    LibraryCall call;
    s = change();
  }
  Check(s, what);
}

void RegisterSettings(py::module_& m) {
  m.def("set_sync_on_close", &kestro::set_sync_on_close, py::arg("on"),
        "On (the default): close, create, rebuild and flush sync each file to the device.");
  m.def(
      "set_page_pool_size",
      [](int32_t buffers) {
        // The text is put together before the call, whether or not it is needed:
        // set_page_pool_size(5), if refused, is reported as "page pool of 5 buffers".
        ChangeSetting([&] { return kestro::set_page_pool_size(buffers); },
                      "page pool of " + std::to_string(buffers) + " buffers");
      },
      py::arg("buffers"),
      "The number of page buffers all file blocks share (at least 10). Changes only while no\n"
      "file block is open.");
  m.def("page_pool_size", &kestro::page_pool_size,
        "The page buffers of the pool (given in bytes: the most it can build).");
  m.def(
      "set_page_pool_bytes",
      [](int64_t bytes) {
        ChangeSetting([&] { return kestro::set_page_pool_bytes(bytes); },
                      "page pool of " + std::to_string(bytes) + " bytes");
      },
      py::arg("bytes"),
      "The page pool by the memory it may take (at least 10 x page_buffer_bytes()), each buffer\n"
      "beyond the first ten sized to the page it first holds. Changes only while no file block\n"
      "is open.");
  m.def("page_pool_bytes", &kestro::page_pool_bytes,
        "The bytes the pool was given; 0 while it is given in buffers.");
  m.def(
      "set_record_cache_size",
      [](int64_t bytes) {
        ChangeSetting([&] { return kestro::set_record_cache_size(bytes); },
                      "record cache of " + std::to_string(bytes) + " bytes");
      },
      py::arg("bytes"),
      "Bytes of whole 4 KiB data-file blocks that record reads are served from (0, the default:\n"
      "none). Changes only while no file block is open.");
  m.def("record_cache_size", &kestro::record_cache_size, "The record cache's size in bytes.");
  m.def("page_buffer_bytes", &kestro::page_buffer_bytes,
        "Bytes one page buffer takes: a memory budget divided by this is a pool size.");
  m.def(
      "pool_counters",
      [] {
        // One call fetches all three counters into a struct, and the dict is filled from that
        // copy, rather than asking the library once per figure.
        const KestroPoolCounters c = kestro::pool_counters();
        py::dict d;
        d["hits"] = c.hits;
        d["misses"] = c.misses;
        d["write_backs"] = c.writeBacks;
        return d;
      },
      "Page requests found in the pool, read from the index file, and pages written back.");
  m.def("reset_pool_counters", &kestro::reset_pool_counters);
  // The failure status is built only to look its name up; nothing is raised. The result is copied
  // into a std::string, which pybind11 turns into a Python str.
  m.def(
      "error_name", [](int16_t code) { return std::string(kestro::Status::failure(code).name()); },
      py::arg("code"), "The constant name of an error code (\"ErrKeyNotFound\").");
  m.def(
      "error_text", [](int16_t code) { return std::string(kestro::Status::failure(code).text()); },
      py::arg("code"), "The description of an error code.");
}

void RegisterTask(py::module_& m) {
  // The holder is a shared_ptr because each FileBlockBox keeps one as well: a Task dropped in
  // Python stays registered while one of its file blocks is still held.
  py::class_<TaskBox, std::shared_ptr<TaskBox>>(
      m, "Task",
      "A registered caller of the library: the directory of its files. Disposing of it closes\n"
      "and disposes of every file block it made.")
      .def(py::init(
               [](const std::string& directory) { return std::make_shared<TaskBox>(directory); }),
           py::arg("directory") = "", "Registers a task whose files live in directory.")
      .def_property_readonly("directory", &TaskBox::directory)
      .def(
          "file_block",
          [](const std::shared_ptr<TaskBox>& self, const std::string& name, int recordLength,
             const py::iterable& keys) {
            // Done before the lock is taken, since walking an arbitrary iterable may run Python
            // code and may raise. An error in the declaration thus shows before the library is
            // called.
            const std::vector<kestro::KeySpec> specs = KeySpecs(keys);
            // The result of file_block lives only inside the locked scope, so its two outcomes are
            // moved out separately: made for a file block, refused for the error. An empty made
            // afterwards means that refused holds the reason.
            std::optional<kestro::FileBlock> made;
            kestro::Status refused;
            {
              LibraryCall call;
              auto block = self->task().file_block(name, recordLength, specs);
              if (block) {
                made = std::move(*block);
              } else {
                refused = block.error();
              }
            }
            if (!made) {
              // No FileBlockBox exists yet to give its path(), so the name is joined by hand here,
              // also for a task in ".": there the message starts with "./NAME".
              ThrowStatus(refused,
                          self->directory() + "/" + name + ": cannot declare the file block",
                          self->directory() + "/" + name);
            }
            // Passing self on gives the new box its share of the task. The name is stored beside
            // the block because path() builds every later message from it.
            return std::make_shared<FileBlockBox>(self, std::move(*made), name);
          },
          py::arg("name"), py::arg("record_length"), py::arg("keys") = py::tuple(),
          "Declares the file block NAME (at most 12 bytes; its files are NAME.MDA and NAME.MIN)\n"
          "with records of record_length bytes and up to eight keys, each its length (1..50) or\n"
          "(length, duplicates).")
      .def_property(
          "open_mode",
          [](TaskBox& self) {
            // NotYet() only holds the place: the result must be declared outside the locked scope
            // to be read after it, and the call inside overwrites it. The same holds wherever
            // NotYet() appears below.
            kestro::expected<uint8_t, kestro::Status> mode = NotYet();
            {
              LibraryCall call;
              mode = self.task().open_mode();
            }
            return Value(std::move(mode), self.directory());
          },
          [](TaskBox& self, uint8_t mode) {
            kestro::Status s;
            {
              LibraryCall call;
              s = self.task().set_open_mode(mode);
            }
            Check(s, self.directory());
          },
          "The DOS open mode of the next opens (18: read and write, others denied).")
      .def(
          "dispose",
          [](TaskBox& self) {
            // TaskBox::Dispose takes no lock itself and asks its caller to hold it, which this
            // LibraryCall does.
            LibraryCall call;
            self.Dispose();
          },
          "Closes and disposes of every file block of the task, then the task.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](TaskBox& self, py::args) {
        // Runs whether or not the with block raised. Nothing is returned, so Python sees None and
        // an exception from the block carries on. The args take in the three exception values,
        // which are not looked at.
        LibraryCall call;
        self.Dispose();
      });
}

// A figure of the file block (a count, a length) read under the library lock.
template <class Read>
auto CountOf(FileBlockBox& self, Read read) {
  // The type comes from what read returns, an expected of some figure, so one template serves int
  // and record-number results alike. The optional lets it start empty without a placeholder value.
  std::optional<decltype(read(self.block()))> n;
  {
    LibraryCall call;
    n = read(self.block());
  }
  // n was assigned in the scope above, or an exception has already left the function, so the
  // dereference always finds a result. The empty what leaves just the path in the message of a
  // failure.
  return Value(std::move(*n), Where{self, ""});
}

// Carries the steps that take no argument and return a Status: open_or_create, open, rebuild,
// close and flush are passed in as member pointers. what is the word for the message, so a failed
// open_or_create reads "DIR/NAME: open".
void LifeCycle(FileBlockBox& self, kestro::Status (kestro::FileBlock::*step)(), const char* what) {
  kestro::Status s;
  {
    LibraryCall call;
    s = (self.block().*step)();
    // Counted whether or not the step succeeded, and still under the lock: buffered iterators must
    // look again after the files were opened, closed or rebuilt. It calls Changed and not
    // WillChange, because a file block opened for reading must still be able to close.
    self.Changed();
  }
  Check(s, Where{self, what});
}

void RegisterFileBlock(py::module_& m) {
  // Held by shared_ptr so that each IndexBox made by index() shares the same box, with its one
  // change counter and readOnly flag.
  py::class_<FileBlockBox, BoxPtr> fileBlock(
      m, "FileBlock",
      "A declared file block: fixed-length byte records by number (from 1) and up to eight key\n"
      "indexes. Made by Task.file_block. As a context manager it closes the files on exit.");
  fileBlock.def_property_readonly("name", &FileBlockBox::name)
      .def_property_readonly("path", &FileBlockBox::path, "DIR/NAME")
      .def(
          "create",
          [](FileBlockBox& self, bool replace) {
            kestro::Status s;
            {
              LibraryCall call;
              // Has its own body because create takes an argument and LifeCycle's steps take none.
              // Like LifeCycle it moves the counter even after a refusal, which costs a walk no
              // more than a look at the index again.
              s = self.block().create(replace ? kestro::IfExists::Replace
                                              : kestro::IfExists::Refuse);
              self.Changed();
            }
            Check(s, Where{self, "create"});
          },
          py::arg("replace") = false,
          "Makes new, empty files; the file block is closed after. Files there already are\n"
          "refused (ErrFileExists) unless replace=True empties them.")
      .def(
          "open_or_create",
          [](FileBlockBox& s) { LifeCycle(s, &kestro::FileBlock::open_or_create, "open"); },
          "Opens the files, first making them when neither exists.")
      .def(
          "open", [](FileBlockBox& s) { LifeCycle(s, &kestro::FileBlock::open, "open"); },
          "Opens the files; the record length and keys are those the files hold.")
      .def(
          "rebuild", [](FileBlockBox& s) { LifeCycle(s, &kestro::FileBlock::rebuild, "rebuild"); },
          "Makes the data header anew from the data file's length, and empty indexes; opens.")
      .def(
          "close", [](FileBlockBox& s) { LifeCycle(s, &kestro::FileBlock::close, "close"); },
          "Writes every change back and closes the files.")
      .def(
          "flush", [](FileBlockBox& s) { LifeCycle(s, &kestro::FileBlock::flush, "flush"); },
          "Writes every change back (and syncs) while the files stay open.")
      .def(
          "dispose",
          [](FileBlockBox& self) {
            kestro::Status s;
            {
              LibraryCall call;
              s = self.block().dispose();
              self.Changed();
            }
            Check(s, Where{self, "close"});
          },
          "Closes and gives the file block back to the library; every later call fails.");
  // The written return type matters: without it the lambda would return a FileBlockBox by value,
  // and the atomic counter in the box makes that impossible to copy.
  const auto itself = [](FileBlockBox& self) -> FileBlockBox& { return self; };
  AddSwitch(fileBlock, kJournalSwitch, itself, kJournalDoc);
  AddSwitch(fileBlock, kWriteBehindSwitch, itself, kWriteBehindDoc);
  fileBlock
      .def_property_readonly("is_open",
                             [](FileBlockBox& self) {
                               // A plain yes or no with no status to check, so it is returned
                               // straight from within the lock instead of going through CountOf.
                               LibraryCall call;
                               return self.block().is_open();
                             })
      .def_property_readonly("record_length",
                             [](FileBlockBox& self) {
                               return CountOf(
                                   self, [](kestro::FileBlock& b) { return b.record_length(); });
                             })
      .def_property_readonly("key_count",
                             [](FileBlockBox& self) {
                               return CountOf(self,
                                              [](kestro::FileBlock& b) { return b.key_count(); });
                             })
      .def_property_readonly(
          "used_records",
          [](FileBlockBox& self) {
            return CountOf(self, [](kestro::FileBlock& b) { return b.used_records(); });
          },
          "Records in use.")
      .def_property_readonly(
          "free_records",
          [](FileBlockBox& self) {
            return CountOf(self, [](kestro::FileBlock& b) { return b.free_records(); });
          },
          "Records deleted and free for reuse.")
      .def_property_readonly(
          "last_record",
          [](FileBlockBox& self) {
            return CountOf(self, [](kestro::FileBlock& b) { return b.last_record(); });
          },
          "The highest record number.")
      .def(
          "add",
          [](FileBlockBox& self, const py::object& record, const py::args& keys) {
            // All arguments are turned into views before the lock and before any change, so a
            // record or key of the wrong type raises TypeError with the file block untouched. The
            // views stay good because the arguments live until the call returns.
            const std::string_view bytes = BytesOf(record, "a record");
            std::vector<std::string_view> entries;
            for (py::handle key : keys) entries.push_back(BytesOf(key, "a key"));
            kestro::expected<RecordNumber, kestro::Status> n = NotYet();
            // A default Status counts as success, and the loop below relies on it: refused must be
            // true on entry for the first key to be tried at all.
            kestro::Status refused;
            size_t failedKey = 0;
            {
              LibraryCall call;
              // First under the lock, so a file block opened for reading raises before the record
              // is added. One count covers the record and all its keys, since the lock is held
              // until the last of them.
              WillChange(self);
              n = self.block().add(bytes);
              // The keys in step: on a refusal, the entries added and the record are taken back.
              for (size_t k = 0; n && k < entries.size() && refused; ++k) {
                // Keys are counted from 0 in entries and from 1 in the file block, so entries[0]
                // goes into index 1. If adding the record failed, n is an error and the loop never
                // starts.
                refused = self.block().index(static_cast<int>(k) + 1).insert(entries[k], *n);
                if (refused) continue;
                // With three keys and the second refused, k is 1 and failedKey becomes 2. The
                // inner loop erases entries[0] from index 1, then the record goes, and the false
                // refused ends the outer loop before the third key. The undoing stays inside the
                // same LibraryCall, ahead of any other holder of the lock.
                failedKey = k + 1;
                for (size_t j = 0; j < k; ++j) {
                  self.block().index(static_cast<int>(j) + 1).erase(entries[j], *n);
                }
                self.block().erase(*n);
              }
            }
            // Checked first: when the record itself was refused, no key was tried and refused
            // still reads as success, so this is where that failure is raised.
            const RecordNumber added = Value(std::move(n), Where{self, "add record"});
            if (!refused) {
              // A key result is an answer about the data, such as a duplicate in a unique index,
              // and becomes an input error naming the key: "DIR/NAME: key 2: add: ...; nothing was
              // added". Other refusals go through the ordinary Check below.
              if (refused.is_key_result()) {
                throw Raised(Raised::Kind::Input,
                             Where{self, "add", static_cast<int>(failedKey)}.Text() + ": " +
                                 Describe(refused) + "; nothing was added",
                             refused.code(), self.path());
              }
              Check(refused, Where{self, "add", static_cast<int>(failedKey)});
            }
            return added;
          },
          py::arg("record"),
          "Adds a record of exactly record_length bytes; its number. Keys given after it go into\n"
          "indexes 1, 2, ... in step: when one is refused (a duplicate in a unique index raises\n"
          "InputError) the entries added and the record are taken back.")
      .def(
          "put",
          [](FileBlockBox& self, RecordNumber n, const py::object& record) {
            const std::string_view bytes = BytesOf(record, "a record");
            kestro::Status s;
            {
              LibraryCall call;
              WillChange(self);
              s = self.block().put(n, bytes);
            }
            // The 0 says that no key is involved, which leaves "DIR/NAME: record 7: put" for n =
            // 7.
            Check(s, Where{self, "put", 0, n});
          },
          py::arg("n"), py::arg("record"), "Rewrites record n.")
      .def(
          "get",
          [](FileBlockBox& self, RecordNumber n) {
            kestro::expected<std::vector<std::byte>, kestro::Status> record = NotYet();
            {
              LibraryCall call;
              // Reads do not call WillChange: they are allowed on a file block opened for reading
              // and must not make iterators drop their buffers.
              record = self.block().get(n);
            }
            auto bytes = Value(std::move(record), Where{self, "get", 0, n});
            // Copies the record into a Python bytes object once the lock is given up; the vector
            // is gone when the call returns.
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          py::arg("n"), "The bytes of record n (a deleted record as it lies).")
      .def(
          "delete",
          [](FileBlockBox& self, RecordNumber n) {
            kestro::Status s;
            {
              LibraryCall call;
              // Must stay ahead of erase and under the same lock, as in put: it refuses a
              // read-only file block and tells iterators to look again. The indexes are not
              // touched here, so a caller has to erase the record's keys itself.
              WillChange(self);
              s = self.block().erase(n);
            }
            Check(s, Where{self, "delete", 0, n});
          },
          py::arg("n"),
          "Deletes record n (its keys stay until erased); the next add reuses the number.")
      .def(
          "read_block",
          [](FileBlockBox& self, RecordNumber first, int32_t count) {
            kestro::expected<std::vector<std::byte>, kestro::Status> got = NotYet();
            {
              LibraryCall call;
              got = self.block().read_block(first, count);
            }
            // A failure names the first record asked for, whichever record of the run caused it.
            // The length of the bytes returned is that of the vector, so it tells the caller how
            // many records really came.
            auto bytes = Value(std::move(got), Where{self, "read block", 0, first});
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          },
          py::arg("first"), py::arg("count"),
          "Up to count records from first on, in one read (at most 65535 bytes).")
      .def(
          "index",
          [](const BoxPtr& self, int key) {
            // Checks only the range a file block can have at most, not the keys this one declares:
            // index(5) on a file block with two keys passes here, and the answer is left to the
            // library in the calls that follow.
            if (key < 1 || key > KestroMaxKeys) {
              throw py::index_error(self->path() + ": key numbers are 1..8, not " +
                                    std::to_string(key));
            }
            return IndexBox{self, key};
          },
          py::arg("key_number"), "The index of key key_number (1..key_count).")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](FileBlockBox& self, py::handle type, py::handle, py::handle) {
        // Nothing is returned, so an exception raised in the with block is never swallowed. The
        // close is tried in that case as well; only its status goes unreported.
        kestro::Status s;
        {
          LibraryCall call;
          s = self.block().close();
        }
        // A failure already on its way out is the one to see.
        if (type.is_none()) Check(s, Where{self, "close"});
      });
}

// The road for reads that have no special answer: each refusal raises, with what naming the step.
// T is given by the caller and the lambda's result is assigned to an expected of it. It does not
// call WillChange, so work that changes the index must not come this way; see KeyChange and
// erase_all.
template <class T, class Work>
T IndexCall(const IndexBox& idx, const char* what, Work work) {
  kestro::expected<T, kestro::Status> result = NotYet();
  {
    LibraryCall call;
    result = work(idx.index());
  }
  return Value(std::move(result), idx.at(what));
}

// find: the record, or none for an absent key (a class-1 answer); failures raise.
std::optional<RecordNumber> Find(const IndexBox& idx, std::string_view key) {
  kestro::expected<RecordNumber, kestro::Status> found = NotYet();
  {
    LibraryCall call;
    found = idx.index().find(key);
  }
  // The key-result test must come before Value, which would throw for an absent key just as for a
  // real failure. find, __getitem__ and get each give the empty result their own meaning.
  if (!found && found.error().is_key_result()) return std::nullopt;
  return Value(std::move(found), idx.at("find"));
}

// insert and erase: true when done, false for the class-1 answer (present already, absent).
bool KeyChange(const IndexBox& idx, bool insert, std::string_view key, RecordNumber record) {
  // WillChange comes first, so a read-only file block raises even where the answer would have been
  // a plain false. The counter moves before the outcome is known; inserting an entry that is
  // already there therefore also sends iterators back to the index.
  kestro::Status s;
  {
    LibraryCall call;
    WillChange(*idx.owner);
    kestro::Index index = idx.index();
    s = insert ? index.insert(key, record) : index.erase(key, record);
  }
  // Only the key result becomes false. A failure to read or write still raises, so a false never
  // hides an error.
  if (!s && s.is_key_result()) return false;
  Check(s, idx.at(insert ? "insert" : "erase"));
  return true;
}

void RegisterIndex(py::module_& m) {
  py::class_<IndexBox>(m, "Index",
                       "One key index of a file block: byte keys in unsigned-byte order, each\n"
                       "standing for a record number.")
      .def_readonly("key_number", &IndexBox::key)
      .def_property_readonly(
          "declaration",
          [](const IndexBox& idx) {
            auto declared = IndexCall<kestro::KeySpec>(
                idx, "declaration", [](kestro::Index i) { return i.declaration(); });
            // The declared pair comes back in the order that KeySpecs accepts, so it can be passed
            // on as a key of Task.file_block.
            return py::make_tuple(declared.length, declared.duplicates);
          },
          "(key length, duplicates) as the open files hold them.")
      .def("__len__",
           [](const IndexBox& idx) {
             // As Python takes an object's truth from __len__, an empty Index is false in a
             // condition and each such test is a call to the library. Test against None to ask
             // whether there is an Index.
             return IndexCall<int32_t>(idx, "size", [](kestro::Index i) { return i.size(); });
           })
      .def(
          "find",
          [](const IndexBox& idx, const py::object& key) {
            return Find(idx, BytesOf(key, "a key"));
          },
          py::arg("key"),
          "The record of the first entry with this key, or None when there is none.")
      .def(
          "record",
          [](const IndexBox& idx, const py::object& key) -> py::object {
            const std::string_view bytes = BytesOf(key, "a key");
            kestro::expected<RecordNumber, kestro::Status> found = NotYet();
            kestro::Status read;
            std::vector<std::byte> record;
            {
              LibraryCall call;
              // Both steps run under one LibraryCall, so no change by another holder of the lock
              // can delete or reuse the record between finding its number and reading it. Calling
              // find and then get from Python gives no such promise.
              found = idx.index().find(bytes);
              if (found) {
                // get fills a buffer it is given, so the buffer must have the record's length
                // beforehand. If the length cannot be had, the buffer stays empty and the status
                // of the read decides what follows.
                record.resize(static_cast<size_t>(idx.owner->block().record_length().value_or(0)));
                read = idx.owner->block().get(*found, record);
              }
            }
            // The order counts: an absent key gives None, then a failed find raises under "find",
            // and only then is the read's status looked at. Without a record found, read was never
            // assigned and would pass as success.
            if (!found && found.error().is_key_result()) return py::none();
            const RecordNumber n = Value(std::move(found), idx.at("find"));
            Check(read, Where{*idx.owner, "get", 0, n});
            return py::bytes(reinterpret_cast<const char*>(record.data()), record.size());
          },
          py::arg("key"),
          "The bytes of the record of the first entry with this key (find, then read, in one\n"
          "call), or None when there is none.")
      .def(
          "__getitem__",
          [](const IndexBox& idx, const py::object& key) {
            const std::string_view bytes = BytesOf(key, "a key");
            if (auto n = Find(idx, bytes)) return *n;
            // Here an absent key is an error, unlike in find and get. ThrowStatusAt never returns,
            // which is why the lambda can end without a value.
            ThrowStatusAt(kestro::Status::failure(ErrKeyNotFound), idx.at("no entry for this key"));
          },
          py::arg("key"))
      .def(
          "get",
          [](const IndexBox& idx, const py::object& key, py::object otherwise) {
            // Wrapped as py::object so that both returns have the same type, as the lambda's
            // deduced return type requires. The default is handed back as the caller's own object.
            if (auto n = Find(idx, BytesOf(key, "a key"))) return py::object(py::int_(*n));
            return otherwise;
          },
          py::arg("key"), py::arg("default") = py::none())
      .def(
          "__contains__",
          [](const IndexBox& idx, const py::object& key) {
            // The operator `in` asks about the key alone; the named contains below can also ask
            // about one (key, record) pair.
            const std::string_view bytes = BytesOf(key, "a key");
            return IndexCall<bool>(idx, "contains",
                                   [&](kestro::Index i) { return i.contains(bytes); });
          },
          py::arg("key"))
      .def(
          "contains",
          [](const IndexBox& idx, const py::object& key, RecordNumber record) {
            const std::string_view bytes = BytesOf(key, "a key");
            return IndexCall<bool>(idx, "contains",
                                   [&](kestro::Index i) { return i.contains(bytes, record); });
          },
          py::arg("key"), py::arg("record") = 0,
          "Whether the entry is present; with duplicates the pair (key, record) decides.")
      .def(
          "rank",
          [](const IndexBox& idx, const py::object& key, RecordNumber record) {
            // For entries with the keys A, B and D, the rank of C is 3, as two entries stand
            // before it; the key need not be present. len(index) + 1 is thus a possible rank, for
            // a key after the last.
            const std::string_view bytes = BytesOf(key, "a key");
            return IndexCall<int32_t>(idx, "rank",
                                      [&](kestro::Index i) { return i.rank_of(bytes, record); });
          },
          py::arg("key"), py::arg("record") = 0,
          "The rank (1 = first) the entry has or would have: one more than the entries before\n"
          "it. With duplicates a record of 0 stands before every duplicate of the key.")
      .def(
          "at",
          [](const IndexBox& idx, int64_t rank) -> py::object {
            kestro::expected<kestro::Entry, kestro::Status> e = NotYet();
            {
              LibraryCall call;
              // The rank arrives as 64 bits and at_rank takes 32, so the range is tested before
              // the cast; 4294967297 would otherwise be cut down to 1 and give the first entry. A
              // rank out of range is turned into a status and takes the same way out as a refusal
              // by at_rank.
              if (rank < 1 || rank > INT32_MAX) {
                e = kestro::unexpected(kestro::Status::failure(ErrRankRange));
              } else {
                e = idx.index().at_rank(static_cast<int32_t>(rank));
              }
            }
            if (!e && e.error().is_key_result()) return py::none();
            return EntryTuple(Value(std::move(e), idx.at("at rank")));
          },
          py::arg("rank"), "The entry (key, record) of a rank 1..len, or None for another rank.")
      .def(
          "insert",
          [](const IndexBox& idx, const py::object& key, RecordNumber record) {
            // The view from BytesOf is used up within the call, so unlike a walk's bounds the key
            // needs no copy.
            return KeyChange(idx, true, BytesOf(key, "a key"), record);
          },
          py::arg("key"), py::arg("record"),
          "Adds the entry; False when it is present already (True when added).")
      .def(
          "erase",
          [](const IndexBox& idx, const py::object& key, RecordNumber record) {
            return KeyChange(idx, false, BytesOf(key, "a key"), record);
          },
          py::arg("key"), py::arg("record"),
          "Removes the entry (without duplicates the key alone decides); False when absent.")
      .def(
          "erase_all",
          [](const IndexBox& idx) {
            kestro::Status s;
            {
              LibraryCall call;
              // Neither IndexCall nor KeyChange fits: this is a change with no key and no true or
              // false answer, so it must call WillChange itself, under the lock and before the
              // entries go.
              WillChange(*idx.owner);
              s = idx.index().erase_all();
            }
            Check(s, idx.at("erase all"));
          },
          "Empties the index; the records stay.")
      .def(
          "verify",
          [](const IndexBox& idx) {
            // An unsound tree is a result, not an exception: its reason comes back as the string.
            // Only a failure of the check itself raises, so callers have to look at the value.
            return IndexCall<std::string>(idx, "verify",
                                          [](kestro::Index i) { return i.verify(); });
          },
          "Checks every invariant of the index's tree: \"\" when sound, else the reason.")
      .def("__iter__",
           [](const IndexBox& idx) { return WalkOf(idx, py::none(), py::none(), false); })
      .def("__reversed__",
           [](const IndexBox& idx) { return WalkOf(idx, py::none(), py::none(), true); })
      .def(
          "keys",
          [](const IndexBox& idx, const py::object& lo, const py::object& hi, bool reverse) {
            // The last argument picks KeyObject in EntrySource; bounds and direction work exactly
            // as in range, which leaves it false.
            return WalkOf(idx, lo, hi, reverse, true);
          },
          py::arg("lo") = py::none(), py::arg("hi") = py::none(), py::arg("reverse") = false,
          "The keys alone of range(lo, hi, reverse).")
      .def(
          "range",
          [](const IndexBox& idx, const py::object& lo, const py::object& hi, bool reverse) {
            return WalkOf(idx, lo, hi, reverse);
          },
          py::arg("lo") = py::none(), py::arg("hi") = py::none(), py::arg("reverse") = false,
          "The entries from lo (inclusive) up to hi (inclusive, and taken as a prefix: b\"SM\"\n"
          "takes in b\"SMITH\"), lazily; either bound None for no bound.");
}

}  // namespace

// Builds the tuple with the C API for speed in long walks and returns a new reference, or nullptr
// with the Python error set. Each early return must release what was made before it, as nothing
// else owns those objects yet.
PyObject* EntryObject(const kestro::Entry& e) {
  PyObject* key =
      PyBytes_FromStringAndSize(e.key().data(), static_cast<Py_ssize_t>(e.key().size()));
  if (key == nullptr) return nullptr;
  PyObject* record = PyLong_FromLong(e.record());
  if (record == nullptr) {
    Py_DECREF(key);
    return nullptr;
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    Py_DECREF(key);
    Py_DECREF(record);
    return nullptr;
  }
  // PyTuple_SET_ITEM takes over the references to key and record, so they are not released
  // afterwards; a Py_DECREF here would leave the tuple holding freed objects.
  PyTuple_SET_ITEM(pair, 0, key);
  PyTuple_SET_ITEM(pair, 1, record);
  return pair;
}

// For callers that want a pybind11 object and an exception instead of nullptr, such as Index.at.
// The steal takes over the one reference EntryObject gives; a borrow would add another and leak
// the tuple.
py::tuple EntryTuple(const kestro::Entry& e) {
  PyObject* pair = EntryObject(e);
  if (pair == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(pair);
}

// Called once while the module is being imported. RegisterIterator makes the type that
// MakeIterator needs, so it must have run before the first walk of an Index.
void RegisterRaw(py::module_& m) {
  RegisterIterator(m);
  RegisterSettings(m);
  RegisterTask(m);
  RegisterFileBlock(m);
  RegisterIndex(m);
}

}  // namespace kestro_py
