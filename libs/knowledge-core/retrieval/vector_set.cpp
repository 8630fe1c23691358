#include "retrieval/vector_set.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <unordered_map>

#include "indexing/index_store.h"

namespace knowledge_core::retrieval {

namespace {

template <class T>
sql::Expected<T> fail(const sql::Error& e) {
  return std::unexpected(e);
}

// Greater score first in the total order of floats.
bool better(float a, float b) { return std::strong_order(a, b) > 0; }

}  // namespace

sql::Expected<VectorStamp> VectorSet::stamp(indexing::IndexReader index) {
  auto tally = index.vector_tally();
  if (!tally) return fail<VectorStamp>(tally.error());
  auto model = index.vector_model();
  if (!model) return fail<VectorStamp>(model.error());
  return VectorStamp{tally->first, tally->second, model->value_or(std::string())};
}

std::vector<float> document_center(const std::vector<std::int64_t>& note_ids, const std::vector<float>& vectors,
                                   std::size_t dimensions) {
  std::unordered_map<std::int64_t, std::pair<std::vector<double>, std::size_t>> per_note;
  for (std::size_t i = 0; i < note_ids.size(); ++i) {
    auto& [sum, count] = per_note[note_ids[i]];
    if (sum.empty()) sum.assign(dimensions, 0.0);
    const float* v = vectors.data() + i * dimensions;
    for (std::size_t d = 0; d < dimensions; ++d) sum[d] += v[d];
    ++count;
  }
  std::vector<double> total(dimensions, 0.0);
  for (const auto& [_, entry] : per_note)
    for (std::size_t d = 0; d < dimensions; ++d) total[d] += entry.first[d] / static_cast<double>(entry.second);
  double notes = per_note.size() > 1 ? static_cast<double>(per_note.size()) : 1.0;
  std::vector<float> center(dimensions);
  for (std::size_t d = 0; d < dimensions; ++d) center[d] = static_cast<float>(total[d] / notes);
  return center;
}

sql::Expected<VectorSet> VectorSet::load(indexing::IndexReader index, std::size_t dimensions) {
  auto snapshot = index.snapshot();
  if (!snapshot) return fail<VectorSet>(snapshot.error());
  VectorSet set;
  set.dimensions_ = dimensions;
  auto s = stamp(index);
  if (!s) return fail<VectorSet>(s.error());
  set.stamp_ = std::move(*s);
  set.vectors_.reserve(static_cast<std::size_t>(set.stamp_.count) * dimensions);
  auto read = index.each_vector([&](std::int64_t chunk, std::int64_t note, std::string bytes) {
    if (bytes.size() != 4 * dimensions) return;
    set.chunk_ids_.push_back(chunk);
    set.note_ids_.push_back(note);
    auto v = indexing::store::decode_vector(bytes);
    set.vectors_.insert(set.vectors_.end(), v.begin(), v.end());
  });
  if (!read) return fail<VectorSet>(read.error());
  set.center_ = document_center(set.note_ids_, set.vectors_, dimensions);
  std::unordered_map<std::int64_t, std::uint32_t> slots;
  set.note_slots_.reserve(set.note_ids_.size());
  for (auto note : set.note_ids_) {
    auto [it, fresh] = slots.try_emplace(note, static_cast<std::uint32_t>(set.notes_.size()));
    if (fresh) set.notes_.push_back(note);
    set.note_slots_.push_back(it->second);
  }
  for (std::size_t i = 0; i < set.chunk_ids_.size(); ++i) {
    float* v = set.vectors_.data() + i * dimensions;
    double norm = 0;
    for (std::size_t d = 0; d < dimensions; ++d) {
      double x = static_cast<double>(v[d]) - set.center_[d];
      norm += x * x;
    }
    norm = std::sqrt(norm);
    if (norm > 1e-6)
      for (std::size_t d = 0; d < dimensions; ++d) v[d] = static_cast<float>((v[d] - set.center_[d]) / norm);
  }
  return set;
}

std::vector<float> VectorSet::centred_query(const std::vector<float>& query) const {
  std::size_t n = std::min(query.size(), dimensions_);
  std::vector<float> q(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(n));
  double norm = 0;
  for (std::size_t d = 0; d < n; ++d) {
    double x = static_cast<double>(q[d]) - center_[d];
    norm += x * x;
  }
  norm = std::sqrt(norm);
  if (norm > 1e-6)
    for (std::size_t d = 0; d < n; ++d) q[d] = static_cast<float>((q[d] - center_[d]) / norm);
  return q;
}

float VectorSet::score(const std::vector<float>& q, std::size_t i) const {
  // Eight running sums the compiler can keep in one vector register; a
  // single sum would be a chain of dependent additions.
  const float* v = vector(i);
  const float* a = q.data();
  const std::size_t n = q.size();
  float lanes[8] = {};
  std::size_t d = 0;
  for (; d + 8 <= n; d += 8)
    for (std::size_t k = 0; k < 8; ++k) lanes[k] += a[d + k] * v[d + k];
  float sum = 0;
  for (; d < n; ++d) sum += a[d] * v[d];
  for (float l : lanes) sum += l;
  return sum;
}

Nearest VectorSet::nearest(const std::vector<float>& query, std::size_t limit,
                           const std::set<std::int64_t>* notes) const {
  auto q = centred_query(query);
  std::vector<char> allowed;
  if (notes) {
    allowed.assign(notes_.size(), 0);
    for (std::size_t k = 0; k < notes_.size(); ++k) allowed[k] = notes->contains(notes_[k]);
  }
  std::vector<NearestHit> best(notes_.size());
  std::vector<char> scored(notes_.size(), 0);
  for (std::size_t i = 0; i < chunk_ids_.size(); ++i) {
    std::uint32_t slot = note_slots_[i];
    if (notes && !allowed[slot]) continue;
    float s = score(q, i);
    if (!scored[slot] || better(s, best[slot].score)) {
      best[slot] = NearestHit{note_ids_[i], chunk_ids_[i], s};
      scored[slot] = 1;
    }
  }
  Nearest out;
  for (std::size_t k = 0; k < best.size(); ++k)
    if (scored[k]) out.hits.push_back(best[k]);
  if (out.hits.size() >= 500) {
    float n = static_cast<float>(out.hits.size());
    float mean = 0;
    for (const auto& h : out.hits) mean += h.score;
    mean /= n;
    float var = 0;
    for (const auto& h : out.hits) var += (h.score - mean) * (h.score - mean);
    out.outlier_floor = mean + 3.5f * std::sqrt(var / n);
  }
  auto order = [](const NearestHit& a, const NearestHit& b) {
    auto c = std::strong_order(a.score, b.score);
    return c != 0 ? c > 0 : a.note < b.note;
  };
  if (out.hits.size() > limit) {
    std::partial_sort(out.hits.begin(), out.hits.begin() + static_cast<std::ptrdiff_t>(limit), out.hits.end(), order);
    out.hits.resize(limit);
  } else {
    std::sort(out.hits.begin(), out.hits.end(), order);
  }
  return out;
}

std::map<std::int64_t, std::vector<std::int64_t>> VectorSet::context_chunks(const std::vector<float>& query,
                                                                            const std::set<std::int64_t>& notes) const {
  constexpr std::size_t kPerNote = 16;
  auto q = centred_query(query);
  auto order = [](const std::pair<std::int64_t, float>& a, const std::pair<std::int64_t, float>& b) {
    auto c = std::strong_order(a.second, b.second);
    return c != 0 ? c > 0 : a.first < b.first;
  };
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, float>>> kept;
  if (notes.empty()) return {};
  for (std::size_t i = 0; i < chunk_ids_.size(); ++i) {
    if (!notes.contains(note_ids_[i])) continue;
    float s = score(q, i);
    auto& list = kept[note_ids_[i]];
    if (list.size() < kPerNote || better(s, list.back().second)) {
      list.emplace_back(chunk_ids_[i], s);
      std::sort(list.begin(), list.end(), order);
      if (list.size() > kPerNote) list.resize(kPerNote);
    }
  }
  std::map<std::int64_t, std::vector<std::int64_t>> out;
  for (auto& [note, list] : kept)
    for (const auto& [chunk, _] : list) out[note].push_back(chunk);
  return out;
}

}  // namespace knowledge_core::retrieval
