// Salvage.
#include "examine/salvage.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "access/clean_close.h"
#include "base/errors.h"
#include "base/figures.h"
#include "base/files.h"
#include "examine/walk.h"

namespace kestro_cli {

// Opens a file block for reading its records, falling back from the files themselves to a copy in
// a scratch directory, and then to that copy rebuilt without keys. The constructor does the work
// in a fixed order: the record length comes first, because both the rebuild and the count of
// records need it, then the count by file length, then the free chain. What could not be relied on
// is put into notes_.
Salvage::Salvage(const FilePath& path, const std::optional<Schema>& schema) {
  block_ = std::make_unique<Block>(path);
  const kestro::Status opened = block_->TryOpen(Access::ReadOnly);
  // Files that do not open (a writer holds them) may open as a copy: their header and chain.
  const bool copyOpened = !opened && OpenCopy(path);
  const KestroSectionInfo header = block_->Section(0);
  recordLength_ = header.slotSize > 0 ? header.slotSize : schema ? schema->recordLength : 0;
  if (recordLength_ < 1) {
    block_->FailWith("cannot read the record length from the data file; give --schema",
                     opened ? kestro::Status::failure(ErrRecordLengthRange) : opened);
  }
  bool leftOpen = false;
  if (opened || copyOpened) {
    leftOpen = LeftOpen(block_->fb());
    keys_ = block_->keySpecs();
  }
  if (copyOpened) {
    notes_.push_back("the files do not open (" + kestro::to_string(opened) +
                     "); the records are read from a copy of them");
  } else if (!opened) {
    notes_.push_back("the files do not open (" + kestro::to_string(opened) +
                     "); the records are read from a copy of the data file");
    if (schema) keys_ = schema->Declarations();
    RebuildCopy();
  }
  records_ = RecordsInFile(block_->Geometry(), recordLength_);
  if (records_ > header.slotCount) {
    // A negative header count is taken as 0: with 10 records in the file and a count of -5 the
    // note says 10, not 15.
    const int64_t beyond = records_ - std::max(header.slotCount, 0);
    notes_.push_back(Counted(beyond, "record") + (beyond == 1 ? " lies" : " lie") +
                     " beyond the header's count (the files were not closed)");
  }
  // header was read before any rebuild, so the walk starts from that head and count, not from
  // those of a header made anew.
  FreeChain chain = WalkFreeChain(block_->fb(), 0, CappedSection(header, records_), "free chain");
  // Of files that were not closed the header is older than the records: its chain is taken only
  // when it is exactly as long as that header says.
  if (leftOpen ? chain.sound : chain.wellFormed) {
    free_ = std::move(chain.isFree);
    chain_ = std::move(chain.order);
  } else {
    for (const std::string& p : chain.problems) notes_.push_back(p);
    notes_.push_back("the free chain is not trusted: every record is shown as live");
  }
}

Salvage::~Salvage() { block_.reset(); }

// An empty path means that no copy was made. The error_code keeps a failed removal from throwing
// out of the destructor.
Salvage::Scratch::~Scratch() {
  if (path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool Salvage::OpenCopy(const FilePath& path) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/kestro-salvage-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    Fail(kExitUsage, path.given + ": cannot make a scratch directory for the copy in " +
                         std::filesystem::temp_directory_path().string() + ": " +
                         std::strerror(errno));
  }
  // Set only once mkdtemp has made the directory and filled in its name, so the destructor never
  // removes a mere pattern.
  scratch_.path = pattern;
  FilePath copy = path;
  copy.directory = scratch_.path;
  std::error_code error;
  std::filesystem::copy_file(path.dataFile(), copy.dataFile(), error);
  if (error) Fail(kExitUsage, path.dataFile() + ": cannot be copied: " + error.message());
  // Kept before the index is copied, since RebuildCopy needs it when this method returns false.
  copy_ = copy;
  std::filesystem::copy_file(path.indexFile(), copy.indexFile(), error);  // when there is one
  auto block = std::make_unique<Block>(copy);
  // An index that could not be copied leaves error set, and the open is not tried. block_ is
  // replaced only on success; until then the constructor goes on reading the header through the
  // first block.
  if (error || !block->TryOpen(Access::ReadOnly)) return false;
  block_ = std::move(block);
  return true;
}

void Salvage::RebuildCopy() {
  block_ = std::make_unique<Block>(copy_);
  block_->Declare(recordLength_, {});
  block_->Rebuild();  // the copy's header anew, without keys; its records as they were
}

}  // namespace kestro_cli
