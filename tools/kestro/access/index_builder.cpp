// The sorted build of every index of a block, with the refusals of one-by-one insertion.
#include "access/index_builder.h"

#include <set>
#include <utility>

#include "base/errors.h"
#include "base/settings.h"

namespace kestro_cli {

IndexBuilder::IndexBuilder(Block& block) : block_(block), keys_(block.keySpecs()) {
  const int64_t share =
      keys_.empty() ? 0 : Settings().sortBytes / static_cast<int64_t>(keys_.size());
  for (size_t k = 0; k < keys_.size(); ++k) {
    kestro::BuildOptions options;
    options.memory_bytes = share;
    builds_.push_back(
        block.Check(kestro::IndexBuild::begin(block.index(static_cast<int>(k) + 1), options),
                    "cannot start the build of index " + std::to_string(k + 1)));
  }
}

void IndexBuilder::Add(int key, std::string_view value, int32_t record) {
  const auto length = static_cast<size_t>(keys_[static_cast<size_t>(key) - 1].length);
  block_.Check(builds_[static_cast<size_t>(key) - 1].add(value.substr(0, length), record),
               "cannot sort the entries of index " + std::to_string(key));
}

void IndexBuilder::AddRecord(const Schema& schema, int32_t n, const uint8_t* record) {
  for (size_t k = 0; k < schema.keys.size() && k < keys_.size(); ++k)
    Add(static_cast<int>(k) + 1, KeyFromRecord(schema, schema.keys[k], record), n);
}

std::map<int32_t, Refusal> IndexBuilder::Refusals() {
  // Per record, the groups of equal keys it belongs to in the unique indexes.
  struct Membership {
    int key;
    int32_t group;
    std::string value;
  };
  std::map<int32_t, std::vector<Membership>> members;
  for (size_t k = 0; k < keys_.size(); ++k) {
    if (keys_[k].duplicates) continue;
    const int key = static_cast<int>(k) + 1;
    block_.Check(builds_[k].duplicates([&](int32_t group, std::string_view value, int32_t record) {
      members[record].push_back({key, group, std::string(value)});
    }),
                 "cannot sort the entries of index " + std::to_string(key));
  }
  // In record order, as the insertions run: a record is refused when one of its keys is held by
  // an earlier record that was kept (the first such key is the one named); otherwise it holds
  // its keys from now on.
  std::set<std::pair<int, int32_t>> held;
  std::map<int32_t, Refusal> refused;
  for (auto& [record, groups] : members) {
    const Membership* first = nullptr;
    for (const Membership& m : groups) {
      if (held.count({m.key, m.group}) > 0 && (first == nullptr || m.key < first->key)) first = &m;
    }
    if (first != nullptr) {
      refused[record] = {first->key, first->value};
      continue;
    }
    for (const Membership& m : groups) held.insert({m.key, m.group});
  }
  return refused;
}

void IndexBuilder::Finish(const std::map<int32_t, Refusal>& refused) {
  for (size_t k = 0; k < builds_.size(); ++k) {
    const std::string what = "cannot build index " + std::to_string(k + 1);
    if (refused.empty()) {
      block_.Check(builds_[k].finish(), what);
    } else {
      block_.Check(builds_[k].finish([&](std::string_view, int32_t record) {
        return refused.count(record) == 0;
      }),
                   what);
    }
    block_.Check(builds_[k].discard(),
                 "cannot remove the temporary files of index " + std::to_string(k + 1));
  }
  builds_.clear();
}

bool HoldsNothing(const Block& block) {
  if (block.fb().used_records().value_or(1) != 0) return false;
  for (int k = 1; k <= block.keyCount(); ++k)
    if (block.Section(k).keyTotal != 0) return false;
  return true;
}

}  // namespace kestro_cli
