#include "embedding/onnx_embedder.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

namespace knowledge_core::embedding {

namespace {

constexpr std::size_t kMaxBatchPieces = 16;
constexpr std::size_t kMaxBatchTokens = 2048;
constexpr int kMaxThreads = 4;

VaultError not_installed() {
  return vault::error(code::semantic_unavailable, "의미 검색 모델이 설치되어 있지 않습니다.");
}

// Every tokenizer or runtime failure, at load or while embedding, reads the
// same to the user; the underlying text is dropped.
VaultError unrunnable() {
  return vault::error(code::semantic_unavailable,
                      "임베딩 모델을 실행하지 못했습니다. 키워드 검색은 그대로 사용할 수 있습니다.");
}

bool known_input(std::string_view name) {
  return name == "input_ids" || name == "attention_mask" || name == "token_type_ids";
}

// The model takes [batch, sequence] int64 inputs of known names and gives
// [batch, sequence, dimensions] floats first.
bool fits(const onnx::Session& session, std::size_t dimensions) {
  bool has_ids = false;
  for (const auto& input : session.inputs()) {
    if (!known_input(input.name) || input.element_type != 7 || input.dims.size() != 2) return false;
    has_ids = has_ids || input.name == "input_ids";
  }
  if (!has_ids || session.outputs().empty()) return false;
  const auto& out = session.outputs().front();
  if (out.element_type != 1 || out.dims.size() != 3) return false;
  return out.dims[2] < 0 || static_cast<std::size_t>(out.dims[2]) == dimensions;
}

void normalize(Vector& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  auto norm = static_cast<float>(std::max(std::sqrt(sum), 1e-12));
  for (float& x : v) x /= norm;
}

}  // namespace

Result<OnnxEmbedder> OnnxEmbedder::load_with(const std::filesystem::path& state, const model::EmbedderSpec& spec,
                                             std::optional<int> threads) {
  auto files = model::installed_files(state, spec.record);
  if (!files) return std::unexpected(not_installed());
  auto tokenizer = Tokenizer::load(files->tokenizer);
  if (!tokenizer) return std::unexpected(unrunnable());
  if (!tokenizer->windows("", spec.max_tokens)) return std::unexpected(unrunnable());

  int count = 2;
  if (threads)
    count = *threads;
  else if (unsigned hardware = std::thread::hardware_concurrency(); hardware != 0)
    count = static_cast<int>(std::min<unsigned>(hardware, kMaxThreads));
  count = std::clamp(count, 1, kMaxThreads);

  auto runtime = onnx::runtime();
  if (!runtime) return std::unexpected(unrunnable());
  auto session = onnx::Session::open(*runtime, files->model, {.intra_threads = count});
  if (!session || !fits(*session, spec.dimensions)) return std::unexpected(unrunnable());
  std::int64_t pad = tokenizer->token_id("<pad>").value_or(1);
  return OnnxEmbedder(std::move(*tokenizer), std::move(*session), spec, pad, count);
}

std::vector<std::vector<std::size_t>> OnnxEmbedder::plan_batches(const std::vector<std::size_t>& token_counts) {
  std::vector<std::size_t> order(token_counts.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return token_counts[a] < token_counts[b]; });
  std::vector<std::vector<std::size_t>> batches;
  for (std::size_t index : order) {
    // Pieces arrive shortest first, so this piece is the batch's longest.
    if (!batches.empty() && batches.back().size() < kMaxBatchPieces &&
        (batches.back().size() + 1) * token_counts[index] <= kMaxBatchTokens) {
      batches.back().push_back(index);
    } else {
      batches.push_back({index});
    }
  }
  return batches;
}

Result<void> OnnxEmbedder::run_batch(const std::vector<Piece>& pieces, const std::vector<std::size_t>& batch,
                                     std::vector<Vector>& sums) {
  const std::size_t rows = batch.size();
  std::size_t width = 0;
  for (std::size_t index : batch) width = std::max(width, pieces[index].ids.size());
  std::vector<std::int64_t> ids(rows * width, pad_id_), mask(rows * width, 0), types(rows * width, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    const TokenIds& piece = pieces[batch[r]].ids;
    std::copy(piece.begin(), piece.end(), ids.begin() + static_cast<std::ptrdiff_t>(r * width));
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * width), piece.size(), 1);
  }
  auto inputs = onnx::token_inputs(session_, ids, mask, types, rows, width);
  if (!inputs) return std::unexpected(unrunnable());
  ++runs_;
  auto output = session_.run(*inputs);
  if (!output) return std::unexpected(unrunnable());
  const std::size_t dims = spec_.dimensions;
  std::span<const float> values = output->values();
  if (values.size() < rows * width * dims) return std::unexpected(unrunnable());

  Vector pooled(dims);
  for (std::size_t r = 0; r < rows; ++r) {
    const Piece& piece = pieces[batch[r]];
    std::fill(pooled.begin(), pooled.end(), 0.0f);
    // Only the real tokens: padding rows never reach the sum.
    for (std::size_t t = 0; t < piece.ids.size(); ++t) {
      const float* row = values.data() + (r * width + t) * dims;
      for (std::size_t d = 0; d < dims; ++d) pooled[d] += row[d];
    }
    normalize(pooled);
    Vector& sum = sums[piece.text];
    for (std::size_t d = 0; d < dims; ++d) sum[d] += pooled[d];
  }
  return {};
}

Result<std::vector<Vector>> OnnxEmbedder::embed(const std::vector<std::string>& texts, bool is_query) {
  if (texts.empty()) return std::vector<Vector>{};
  std::string_view prefix = is_query ? spec_.query_prefix : spec_.passage_prefix;
  std::vector<Piece> pieces;
  std::string prefixed;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    prefixed.assign(prefix);
    prefixed += texts[i];
    auto windows = tokenizer_.windows(prefixed, spec_.max_tokens);
    if (!windows) return std::unexpected(unrunnable());
    for (auto& w : *windows) pieces.push_back({i, std::move(w)});
  }
  std::vector<std::size_t> counts;
  counts.reserve(pieces.size());
  for (const auto& p : pieces) counts.push_back(p.ids.size());

  std::vector<Vector> sums(texts.size(), Vector(spec_.dimensions, 0.0f));
  for (const auto& batch : plan_batches(counts)) KC_TRY(run_batch(pieces, batch, sums));
  for (auto& v : sums) normalize(v);
  return sums;
}

}  // namespace knowledge_core::embedding
