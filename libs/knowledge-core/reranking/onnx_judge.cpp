#include "reranking/onnx_judge.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <thread>

namespace knowledge_core::reranking {

namespace {

namespace files = embedding::model;

VaultError not_installed() { return vault::error(code::semantic_unavailable, "판단 모델이 설치되어 있지 않습니다."); }
// The runtime's and the tokenizer's own texts stay out of what users see.
VaultError run_failed() {
  return vault::error(code::semantic_unavailable, "판단 모델을 실행하지 못했습니다. 검색 순위 그대로 답합니다.");
}

std::size_t thread_count(std::optional<std::size_t> given) {
  std::size_t n = given.value_or(std::thread::hardware_concurrency());
  if (n == 0) n = 2;
  return std::clamp<std::size_t>(n, 1, 8);
}

}  // namespace

std::vector<std::vector<std::size_t>> judge_batches(const std::vector<std::size_t>& ordered_lengths) {
  std::vector<std::vector<std::size_t>> batches;
  for (std::size_t i = 0; i < ordered_lengths.size(); ++i) {
    if (!batches.empty()) {
      auto& last = batches.back();
      if (last.size() < kJudgeBatchPairs && (last.size() + 1) * ordered_lengths[i] <= kJudgeBatchTokens) {
        last.push_back(i);
        continue;
      }
    }
    batches.push_back({i});
  }
  return batches;
}

Result<OnnxJudge> OnnxJudge::load_with(const std::filesystem::path& state, const files::JudgeSpec& spec,
                                       std::optional<std::size_t> threads) {
  auto installed = files::installed_files(state, spec.record);
  if (!installed) return std::unexpected(not_installed());
  auto tokenizer = KC_TRY_MAP(embedding::Tokenizer::load(installed->tokenizer), [](auto&&) { return run_failed(); });
  auto runtime = KC_TRY_MAP(embedding::onnx::runtime(), [](auto&&) { return run_failed(); });
  embedding::onnx::Session::Options options;
  options.intra_threads = static_cast<int>(thread_count(threads));
  auto session = KC_TRY_MAP(embedding::onnx::Session::open(std::move(runtime), installed->model, options),
                            [](auto&&) { return run_failed(); });
  std::int64_t pad = tokenizer.token_id("<pad>").value_or(1);
  return OnnxJudge(std::move(tokenizer), std::move(session), spec, pad);
}

Result<std::vector<float>> OnnxJudge::score(std::string_view request, const std::vector<std::string>& passages) {
  if (passages.empty()) return std::vector<float>{};

  // Only the passage is cut, so a long passage is judged on its beginning;
  // a request that fills the window alone leaves no room and fails.
  std::vector<embedding::TokenIds> pairs;
  pairs.reserve(passages.size());
  for (const auto& p : passages)
    pairs.push_back(KC_TRY_MAP(tokenizer_.pair(request, p, spec_.max_tokens), [](auto&&) { return run_failed(); }));

  std::vector<std::size_t> order(pairs.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::stable_sort(order, {}, [&](std::size_t i) { return pairs[i].size(); });
  std::vector<std::size_t> lengths;
  for (auto i : order) lengths.push_back(pairs[i].size());

  std::vector<float> scores(passages.size());
  for (const auto& batch : judge_batches(lengths)) {
    const std::size_t rows = batch.size();
    std::size_t width = 0;
    for (auto at : batch) width = std::max(width, lengths[at]);
    std::vector<std::int64_t> ids(rows * width, pad_), mask(rows * width, 0), types(rows * width, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      const auto& pair = pairs[order[batch[r]]];
      std::ranges::copy(pair, ids.begin() + static_cast<std::ptrdiff_t>(r * width));
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * width), pair.size(), 1);
    }
    auto inputs = embedding::onnx::token_inputs(session_, ids, mask, types, rows, width);
    if (!inputs) return std::unexpected(run_failed());
    auto output = KC_TRY_MAP(session_.run(*inputs), [](auto&&) { return run_failed(); });
    auto values = output.values();
    if (values.size() != rows) return std::unexpected(run_failed());
    for (std::size_t r = 0; r < rows; ++r) {
      if (!std::isfinite(values[r])) return std::unexpected(run_failed());
      scores[order[batch[r]]] = values[r];
    }
  }
  return scores;
}

}  // namespace knowledge_core::reranking
