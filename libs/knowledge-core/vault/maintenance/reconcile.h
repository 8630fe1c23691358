// The reconcile pass: the index and the state database's `documents` table
// brought into line with the notes folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "indexing/index_store.h"
#include "indexing/prepare.h"
#include "vault/maintenance/maintenance.h"

namespace knowledge_core {

// One prepared note waiting to be written.
struct Work {
  std::optional<indexing::Stamp> stamp;  // taken just before the bytes were read
  std::string path;
  std::string hash;
  std::optional<indexing::PreparedNote> note;  // nullopt: the bytes hash as the index already has them
  std::uint64_t bytes = 0;
};

struct Missing {};

using Prepared = std::variant<Missing, Work>;
using ProgressFn = std::function<void(const ReconcileProgress&)>;

namespace reconcile {

// TOO_LARGE and INVALID_ENCODING: treated as absent, without making the pass incomplete.
bool unsupported(std::string_view code);
// The stamp, when its size matches what was read and its file last changed
// more than about 2 s ago; a younger file may still be changing.
std::optional<indexing::Stamp> settled(const std::optional<indexing::Stamp>& stamp, std::uint64_t bytes_read);

inline constexpr std::size_t kMaxFiles = 100'000;
// A group of notes is written with one index and one state transaction.
// Larger groups mean fewer, larger FTS5 segments and fewer commits; what
// bounds them is the index write lock a group's staging holds (other index
// writers wait for it) and the memory of the notes prepared ahead.
inline constexpr std::size_t kGroupFiles = 256;
inline constexpr std::uint64_t kGroupBytes = 4 << 20;
inline constexpr int kMaxDepth = 64;

}  // namespace reconcile
}  // namespace knowledge_core
