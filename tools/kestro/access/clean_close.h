// Whether a file block's files were closed cleanly. While a file block is open its headers on
// disk are those of its last close, so a writer that died (a crash, SIGKILL, a lost machine)
// leaves a data file longer than its header counts, or an index file with rows its headers do
// not count. A writing command that went on from such headers would overwrite records that
// rebuild could have recovered, so every writing command checks first and refuses.
#pragma once

#include <string>
#include <vector>

#include "base/file_path.h"
#include "kestro.hpp"

namespace kestro_cli {

// The signs, read right after an open (before anything changed): the data file's length against
// its header, and the index file's rows against its headers; when those agree, the record free
// chain against the header, each index against its header (KeyTotal against the tree), and the
// records the entries point at (each in use). Empty when the files agree.
std::vector<std::string> UncleanCloseSigns(const kestro::FileBlock& fb);

// True when a file is longer than its headers count: what a writer that never closed leaves
// (a file shorter than its headers is damage of another kind).
bool LeftOpen(const kestro::FileBlock& fb);

// "'kestro rebuild FILE' recovers every record written": the remedy to name.
std::string RebuildAdvice(const FilePath& path);

// Throws a ToolError (exit 2) naming kestro rebuild when there is any sign.
void RequireCleanClose(const kestro::FileBlock& fb, const FilePath& path);

// After a writing session that began clean and closed well: the bytes a failed write left beyond
// what the headers count (a record or a row the disk had no room for) are cut off, so the files
// agree again. Returns what was cut, for the summary ("" when nothing).
std::string TrimFailedTails(const kestro::FileBlock& fb);

}  // namespace kestro_cli
