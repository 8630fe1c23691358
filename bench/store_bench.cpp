// The note store on a 10,000-note vault: listing a folder of 10,000 notes,
// the locked read, and saves (whose cost should be their two fsyncs: the
// temporary file's and the folder's, plus the state database's commits).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "support/vault_gen.h"
#include "testing/temp.h"
#include "vault/store/registry.h"
#include "vault/store/vault.h"

namespace knowledge_core::bench {
namespace {

constexpr std::size_t kNotes = 10'000;

struct Fixture {
  testing::TempDir dir;
  std::filesystem::path root = dir / "vault";
  std::vector<GeneratedNote> notes = generate_notes(kNotes, 7);
  std::optional<Vault> vault;

  Fixture() {
    if (auto r = generate_vault(root, kNotes, 7); !r) std::fprintf(stderr, "%s\n", r.error().text().c_str());
    // One flat folder of 10,000 notes for the listing.
    std::filesystem::create_directories(root / "flat");
    for (std::size_t i = 0; i < kNotes; ++i) dir.write("vault/flat/note-" + std::to_string(i) + ".md", "x\n");
    auto id = vault::digest(vault::registry::identity(root).value());
    vault = Vault::assemble(std::filesystem::canonical(root), dir.path() / "state", id);
    std::filesystem::create_directories(vault->state());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ListFlatFolderOf10000(benchmark::State& state) {
  const Vault& v = *fixture().vault;
  for (auto _ : state) {
    auto entries = v.list("flat");
    if (!entries || entries->size() != kNotes) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(entries);
  }
}

void BM_LockedRead(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    auto snap = f.vault->read(f.notes[i++ % f.notes.size()].relative_path);
    if (!snap) state.SkipWithError(snap.error().text().c_str());
    benchmark::DoNotOptimize(snap);
  }
}

void BM_Save(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& note = f.notes[i % 100];
    state.PauseTiming();
    auto current = f.vault->read(note.relative_path);
    state.ResumeTiming();
    if (!current) {
      state.SkipWithError(current.error().text().c_str());
      break;
    }
    auto saved = f.vault->mutate("save-" + std::to_string(i++), note.relative_path, current->revision,
                                 current->content + "추가된 줄\n");
    if (!saved) state.SkipWithError(saved.error().text().c_str());
  }
}

void BM_Create(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string name = "flat/new-" + std::to_string(i++) + ".md";
    auto made = f.vault->mutate("create-" + name, name, std::nullopt, "# 새 노트\n\n본문\n");
    if (!made) state.SkipWithError(made.error().text().c_str());
  }
}

BENCHMARK(BM_ListFlatFolderOf10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LockedRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_Create)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace knowledge_core::bench

BENCHMARK_MAIN();
