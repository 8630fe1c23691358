// All chunk vectors of one index in memory, centred on the vault's document
// centre, for search by meaning.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "indexing/index_reader.h"
#include "platform/sqlite.h"

namespace knowledge_core::retrieval {

struct VectorStamp {
  std::int64_t count = 0;
  std::int64_t max_chunk = 0;
  std::string model;
  bool operator==(const VectorStamp&) const = default;
};

struct NearestHit {
  std::int64_t note = 0;
  std::int64_t chunk = 0;
  float score = 0;
  bool operator==(const NearestHit&) const = default;
};

struct Nearest {
  std::vector<NearestHit> hits;  // one per note, best first
  std::optional<float> outlier_floor;
};

class VectorSet {
 public:
  [[nodiscard]] static sql::Expected<VectorStamp> stamp(indexing::IndexReader index);
  // Rows whose blob is not exactly dimensions floats are left out.
  [[nodiscard]] static sql::Expected<VectorSet> load(indexing::IndexReader index, std::size_t dimensions);

  // The best chunk of every note (within `notes` when given), best first.
  Nearest nearest(const std::vector<float>& query, std::size_t limit, const std::set<std::int64_t>* notes) const;
  // Up to 16 best chunk ids of each of the given notes, best first.
  std::map<std::int64_t, std::vector<std::int64_t>> context_chunks(const std::vector<float>& query,
                                                                   const std::set<std::int64_t>& notes) const;

  const VectorStamp& current_stamp() const { return stamp_; }
  std::size_t size() const { return chunk_ids_.size(); }
  std::size_t dimensions() const { return dimensions_; }
  const std::vector<float>& center() const { return center_; }
  // The stored (centred) vector of entry i.
  const float* vector(std::size_t i) const { return vectors_.data() + i * dimensions_; }

 private:
  std::vector<float> centred_query(const std::vector<float>& query) const;
  float score(const std::vector<float>& q, std::size_t i) const;

  VectorStamp stamp_;
  std::vector<std::int64_t> chunk_ids_;
  std::vector<std::int64_t> note_ids_;
  // Per vector, the dense index of its note in notes_; lets a search keep
  // one best entry per note in a plain array.
  std::vector<std::uint32_t> note_slots_;
  std::vector<std::int64_t> notes_;
  std::vector<float> vectors_;
  std::vector<float> center_;
  std::size_t dimensions_ = 0;
};

// The mean of the notes' mean vectors; every note weighs the same.
std::vector<float> document_center(const std::vector<std::int64_t>& note_ids, const std::vector<float>& vectors,
                                   std::size_t dimensions);

}  // namespace knowledge_core::retrieval
