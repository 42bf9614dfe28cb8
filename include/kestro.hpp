// kestro.hpp: the C++20 interface of KESTRO, header-only, over the C interface of kestro.h.
//
//   kestro::Task task = kestro::Task::make("/var/lib/app").value();
//   kestro::FileBlock people = task.file_block("PEOPLE", 64, {{20, true}, {8, false}}).value();
//   people.open_or_create();                    // or create() (refuses existing files), open()
//   auto n = people.add(record);                  // expected<RecordNumber, Status>
//   people.index(1).insert("Becker", *n);
//   for (kestro::Entry e : people.index(1)) ...   // (key, record number) in key order
//
// Every call returns a Status, or an expected<T, Status> when it produces a value; nothing is
// thrown (only expected::value() on an error, as std::expected does). Each call takes the
// library lock around the C operation and the reading of its status, so another thread's call
// cannot come between them. Task and FileBlock own what they made and give it back in their
// destructors; they move, they do not copy. An Index is a view of one key index that stays usable
// while its FileBlock lives (also after the FileBlock was moved); once the FileBlock is closed,
// disposed of or its Task gone, every call reports so.
//
// Keys and records are byte strings: std::string_view, std::span<const std::byte>, or anything
// that converts to them. The layer refuses what the C interface would silently cut or misread:
// a key longer than its index's key length, a record buffer whose size is not the record
// length, a name too long for the files, a record number outside the file, and a create() over
// existing files that was not asked to replace them. A data path may have any length.
//
// The layer's pieces, each under include/kestro/: status.hpp (Status and this layer's codes),
// expected.hpp, values.hpp (KeySpec, Bytes, Entry), index.hpp (Index and its iterator),
// index_build.hpp (IndexBuild, the sorted build of an empty index), file_block.hpp (FileBlock),
// examine.hpp (the examination extensions), task.hpp (Task and the library-wide settings);
// shared_state.hpp holds what they share, host_paths.hpp the host side of file names.
#ifndef KESTRO_HPP
#define KESTRO_HPP

#include "kestro/examine.hpp"
#include "kestro/expected.hpp"
#include "kestro/file_block.hpp"
#include "kestro/index.hpp"
#include "kestro/index_build.hpp"
#include "kestro/status.hpp"
#include "kestro/task.hpp"
#include "kestro/values.hpp"

#endif  // KESTRO_HPP
