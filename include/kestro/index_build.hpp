// kestro/index_build.hpp: the sorted build of an empty key index (IndexBuild). Part of the C++
// layer; include "kestro.hpp".
//
//   kestro::IndexBuild build = kestro::IndexBuild::begin(people.index(2)).value();
//   for (auto& [key, record] : rows) build.add(key, record);
//   build.finish();                     // the index now holds every entry, in full pages
//
// The entries come in any order; the library sorts them (in temporary files beside the index
// file beyond the memory budget) and writes the tree bottom-up. Any failure leaves the index
// empty and sound. The destructor removes the temporary files (discard() does so at once and
// says whether it could).
#ifndef KESTRO_INDEX_BUILD_HPP
#define KESTRO_INDEX_BUILD_HPP

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include "kestro/expected.hpp"
#include "kestro/index.hpp"
#include "kestro/shared_state.hpp"
#include "kestro/values.hpp"

namespace kestro {
inline namespace v1 {

struct BuildOptions {
  int32_t fill_items = 0;    // items per page, 31..62; 0 means 62 (full pages)
  int64_t memory_bytes = 0;  // entries held in memory before the sort uses files; 0: 256 MiB
};

class IndexBuild {
 public:
  IndexBuild() noexcept = default;
  ~IndexBuild() { discard(); }
  IndexBuild(IndexBuild&& other) noexcept
      : fb_(std::move(other.fb_)), key_(other.key_), build_(std::exchange(other.build_, nullptr)) {}
  IndexBuild& operator=(IndexBuild&& other) noexcept {
    if (this != &other) {
      discard();
      fb_ = std::move(other.fb_);
      key_ = other.key_;
      build_ = std::exchange(other.build_, nullptr);
    }
    return *this;
  }
  IndexBuild(const IndexBuild&) = delete;
  IndexBuild& operator=(const IndexBuild&) = delete;

  // Starts a build of an index that holds no entry (ErrIndexNotEmpty otherwise).
  static expected<IndexBuild, Status> begin(const Index& index, BuildOptions options = {}) {
    detail::Hold hold;
    if (Status s = detail::Refusal(index.fb_); !s) return unexpected(s);
    const KestroIndexBuildOptions c{options.fill_items, options.memory_bytes};
    KestroIndexBuild* build = KestroBeginIndexBuild(index.fb_->Live(), index.key_, &c);
    if (build == nullptr) return unexpected(detail::Current());
    IndexBuild made;
    made.fb_ = index.fb_;
    made.key_ = index.key_;
    made.build_ = build;
    return made;
  }

  // Adds one entry; a key longer than the index's key length is refused (ErrKeyTooLong). A
  // failure of the library's (a temporary file that cannot be written) fails the whole build.
  Status add(Bytes key, RecordNumber record) {
    detail::Hold hold;
    if (Status s = Refusal(); !s) return s;
    if (Status s = fb_->CheckKey(key_, key.size()); !s) return s;
    KeyString k;
    detail::PutString(k, key.data(), key.size());
    KestroAddBuildEntry(build_, record, k);
    return detail::Current();
  }

  // Calls visit(group, key, record) for every entry equal to another one in the index's order
  // (the same key in a unique index), groups numbered from 1. visit must not call the library.
  template <class Visit>
  Status duplicates(Visit&& visit) {
    detail::Hold hold;
    if (Status s = Refusal(); !s) return s;
    KestroListBuildDuplicates(
        build_,
        [](void* context, int32_t group, int32_t record, const unsigned char* key) {
          (*static_cast<std::remove_reference_t<Visit>*>(context))(group, View(key), record);
        },
        &visit);
    return detail::Current();
  }

  // Writes the index from every entry (ErrDuplicateKey when two are equal: nothing is written).
  Status finish() { return Finish(nullptr, nullptr); }
  // Writes it from the entries for which keep(key, record) is true; keep may be asked more than
  // once per entry and must answer the same; it must not call the library.
  template <class Keep>
  Status finish(Keep&& keep) {
    return Finish(
        [](void* context, int32_t record, const unsigned char* key) -> bool {
          return (*static_cast<std::remove_reference_t<Keep>*>(context))(View(key), record);
        },
        &keep);
  }

  // Ends the build now and removes its temporary files; the first that could not be removed
  // is reported (it stays behind).
  Status discard() {
    if (build_ == nullptr) return {};
    detail::Hold hold;
    KestroDisposeIndexBuild(&build_);
    return detail::Current();
  }

 private:
  static std::string_view View(const unsigned char* key) {
    return {reinterpret_cast<const char*>(key + 1), key[0]};
  }

  Status Refusal() const {
    if (build_ == nullptr) return Status::failure(ErrNoObject);
    return detail::Refusal(fb_);
  }

  Status Finish(KestroBuildFilter keep, void* context) {
    detail::Hold hold;
    if (Status s = Refusal(); !s) return s;
    KestroFinishIndexBuild(build_, keep, context);
    const Status s = detail::Current();
    fb_->CursorMoved(key_);
    return s;
  }

  std::shared_ptr<detail::FileBlockState> fb_;
  int16_t key_ = 0;
  KestroIndexBuild* build_ = nullptr;
};

}  // namespace v1
}  // namespace kestro

#endif  // KESTRO_INDEX_BUILD_HPP
