// The local judge on a random-weight model of the judge's architecture
// (24 layers, hidden 1,024, 16 heads, feed-forward 4,096, int8 weights;
// scripts/make-host-bench-models writes it), scoring passages of 256 tokens,
// beside a bare loop of the runtime's Run over ready-made tensors of the
// same shapes, in the same run and with the same thread count.
//
// Goal: the judge's passages per second within 10 % of the bare loop
// (tokenising, sorting, batching and reading the scores cost little).
//
// Usage: bench_judge [model.onnx]   (default: generated into a temporary folder)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "embedding/onnx_runtime.h"
#include "embedding/tokenizer.h"
#include "reranking/onnx_judge.h"
#include "support/index_fill.h"
#include "testing/model_fixtures.h"
#include "testing/temp.h"

namespace knowledge_core::bench {
namespace {

namespace fs = std::filesystem;
namespace files = embedding::model;

constexpr std::size_t kPairTokens = 256;
constexpr std::size_t kPassages = 32;
constexpr int kRounds = 1;

files::ModelFile file_of(const fs::path& p, std::string_view name) {
  return files::ModelFile{std::string(name), "", "", fs::file_size(p)};
}

int run(int argc, char** argv) {
  testing::TempDir dir;
  fs::path model = argc > 1 ? fs::path(argv[1]) : dir / "judge.onnx";
  if (argc <= 1) {
    std::string make = std::string(MINDLOFT_SOURCE_DIR) + "/scripts/make-host-bench-models judge '" + model.string() + "'";
    if (std::system(make.c_str()) != 0 || !fs::exists(model)) {
      std::fprintf(stderr, "could not generate the model (needs python3-onnx, python3-numpy)\n");
      return 1;
    }
  }
  fs::path tokenizer = testing::model_fixtures() / "tokenizer.json";
  auto spec = files::judge_spec();
  spec.record.files = {file_of(model, files::kModelFileName), file_of(tokenizer, files::kTokenizerFileName)};
  fs::path folder = files::model_folder(dir / "state", spec.record);
  fs::create_directories(folder);
  fs::create_symlink(fs::absolute(model), folder / files::kModelFileName);
  fs::copy_file(tokenizer, folder / files::kTokenizerFileName);

  // Passages whose pair with the request is 256 tokens long.
  auto tok = embedding::Tokenizer::load(tokenizer);
  if (!tok) return 1;
  const std::string request = "색인은 언제 다시 만들어지나요?";
  std::vector<std::string> passages;
  for (std::size_t p = 0; p < kPassages; ++p) {
    std::string text = "노트 " + std::to_string(p) + ":";
    const char* words[] = {" 색인", " 검색", " 파일이", " 바뀌면", " 다시", " 만든다.", " release", " notes"};
    for (std::size_t w = p; tok->pair(request, text, 512)->size() < kPairTokens; ++w) text += words[w % 8];
    passages.push_back(text);
  }

  const int threads = static_cast<int>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 8));
  // The judge is dropped before the bare loop runs: one model in memory,
  // one runtime thread pool at work at a time.
  double judge_s = 0;
  {
    auto judge = reranking::OnnxJudge::load_with(dir / "state", spec, std::nullopt);
    if (!judge) {
      std::fprintf(stderr, "%s\n", judge.error().text().c_str());
      return 1;
    }
    (void)judge->score(request, {passages.front()});
    auto start = Clock::now();
    for (int r = 0; r < kRounds; ++r) {
      auto scores = judge->score(request, passages);
      if (!scores) {
        std::fprintf(stderr, "%s\n", scores.error().text().c_str());
        return 1;
      }
    }
    judge_s = ms_since(start) / 1000.0;
  }

  // The bare loop: the same batches of 16 pairs, tensors ready before the clock.
  auto runtime = embedding::onnx::runtime();
  auto session = embedding::onnx::Session::open(*runtime, model, {.intra_threads = threads});
  if (!session) return 1;
  const std::size_t rows = reranking::kJudgeBatchPairs;
  std::vector<embedding::TokenIds> pairs;
  std::size_t width = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    pairs.push_back(*tok->pair(request, passages[r], 512));
    width = std::max(width, pairs.back().size());
  }
  std::vector<std::int64_t> ids(rows * width, 1), mask(rows * width, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    std::copy(pairs[r].begin(), pairs[r].end(), ids.begin() + static_cast<std::ptrdiff_t>(r * width));
    std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(r * width), pairs[r].size(), 1);
  }
  std::vector<std::int64_t> shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(width)};
  std::vector<embedding::onnx::Int64Input> inputs{{"input_ids", ids, shape}, {"attention_mask", mask, shape}};
  (void)session->run(inputs);
  auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r)
    for (std::size_t b = 0; b < kPassages / rows; ++b)
      if (!session->run(inputs)) return 1;
  double bare_s = ms_since(start) / 1000.0;

  const double n = static_cast<double>(kPassages * kRounds);
  std::printf("judge model: %s (%d intra-op threads), pairs of %zu tokens\n", model.c_str(), threads, kPairTokens);
  std::printf("judge (OnnxJudge::score)   %8.2f passages/s\n", n / judge_s);
  std::printf("bare Run loop              %8.2f passages/s\n", n / bare_s);
  std::printf("judge / bare               %8.1f %%   goal >= 90 %%\n", 100.0 * bare_s / judge_s);
  return 0;
}

}  // namespace
}  // namespace knowledge_core::bench

int main(int argc, char** argv) { return knowledge_core::bench::run(argc, argv); }
