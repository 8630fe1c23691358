// Throughput of the text pipeline on one core: the Korean analysis that
// dominates indexing, its cheaper neighbours, and the whole preparation of a
// note. Figures are bytes of note text per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "indexing/analyzer.h"
#include "indexing/chunker.h"
#include "text/markdown.h"
#include "indexing/prepare.h"
#include "indexing/segmenter.h"
#include "support/vault_gen.h"

namespace knowledge_core::bench {
namespace {

constexpr std::size_t kNotes = 400;
constexpr std::uint32_t kSeed = 20240601;

const std::vector<GeneratedNote>& corpus() {
  static const std::vector<GeneratedNote> notes = generate_notes(kNotes, kSeed);
  return notes;
}

std::int64_t corpus_bytes() {
  std::int64_t bytes = 0;
  for (const GeneratedNote& note : corpus()) bytes += static_cast<std::int64_t>(note.text.size());
  return bytes;
}

void BM_Lexical(benchmark::State& state) {
  for (auto _ : state) {
    for (const GeneratedNote& note : corpus()) benchmark::DoNotOptimize(indexing::lexical(note.text));
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void BM_Analyze(benchmark::State& state) {
  for (auto _ : state) {
    for (const GeneratedNote& note : corpus()) benchmark::DoNotOptimize(indexing::analyze(note.text));
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void BM_Technical(benchmark::State& state) {
  for (auto _ : state) {
    for (const GeneratedNote& note : corpus()) benchmark::DoNotOptimize(indexing::technical(note.text));
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void BM_VerbatimAndIdentity(benchmark::State& state) {
  for (auto _ : state) {
    for (const GeneratedNote& note : corpus()) {
      benchmark::DoNotOptimize(indexing::verbatim(note.text));
      benchmark::DoNotOptimize(indexing::identity(note.text));
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void BM_OutlineAndChunks(benchmark::State& state) {
  for (auto _ : state) {
    for (const GeneratedNote& note : corpus()) {
      auto outline = indexing::markdown::outline(note.relative_path, note.text);
      benchmark::DoNotOptimize(indexing::chunker::chunks(note.text, outline));
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

void BM_Prepare(benchmark::State& state) {
  const std::string hash(64, '0');
  for (auto _ : state) {
    for (const GeneratedNote& note : corpus()) {
      benchmark::DoNotOptimize(indexing::prepare(note.relative_path, note.text, hash));
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus_bytes());
}

BENCHMARK(BM_Lexical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Technical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerbatimAndIdentity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutlineAndChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace knowledge_core::bench

int main(int argc, char** argv) {
  using namespace knowledge_core;
  // Without the dictionary the analysis figures would measure nothing.
  if (auto ready = indexing::Segmenter::shared_status(); !ready) {
    std::fprintf(stderr, "%s\n", ready.error().text().c_str());
    return EXIT_FAILURE;
  }
  benchmark::AddCustomContext("corpus", std::to_string(bench::kNotes) + " generated notes, " +
                                            std::to_string(bench::corpus_bytes() / 1024) + " KiB");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
