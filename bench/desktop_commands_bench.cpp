// What the desktop's command layer adds to the core: each command through
// the dispatcher (argument text in, answer text out, a pool thread between)
// beside the direct core call, and the cost of image bytes as JSON number
// arrays both ways.
//
// Goals: the dispatcher adds at most 1 ms or 10 %, whichever is larger;
// 5 MiB of bytes written as a number array within 40 ms, read within 250 ms.
#include <cstdio>
#include <future>
#include <string>

#include "commands/dispatcher.h"
#include "commands/wire.h"
#include "retrieval/results.h"
#include "status.h"
#include "text/json.h"
#include "vault/store/health.h"
#include "support/index_fill.h"
#include "support/vault_gen.h"
#include "testing/temp.h"
#include "vault/search/search.h"
#include "vault/store/drafts.h"
#include "vault/store/vault.h"

namespace kc = knowledge_core;
using kc::bench::Clock;
using kc::bench::ms_since;
using kc::bench::percentiles;
using mindloft::desktop::Answer;
using mindloft::desktop::Arguments;
using mindloft::desktop::Dispatcher;
using mindloft::desktop::Json;

namespace {

constexpr int kRuns = 20;

// The median of `runs` timings of `body`.
template <class F>
double median_ms(F&& body, int runs = kRuns) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body(i);
    times.push_back(ms_since(start));
  }
  return percentiles(times).p50;
}

Answer call(Dispatcher& d, std::string_view name, const std::string& args) {
  std::promise<Answer> answer;
  auto future = answer.get_future();
  d.call_text(name, args, [&](Answer a) { answer.set_value(std::move(a)); });
  auto a = future.get();
  if (!a.ok()) std::fprintf(stderr, "%.*s: %s\n", int(name.size()), name.data(), a.text().c_str());
  (void)a.text();  // the shell needs the text; it is part of the cost
  return a;
}

void row(const char* name, double direct, double through) {
  double allowed = std::max(1.0, direct * 0.10);
  std::printf("%-18s %10.2f %12.2f %10.2f %10.2f  %s\n", name, direct, through, through - direct, allowed,
              through - direct <= allowed ? "ok" : "OVER");
}

}  // namespace

int main() {
  kc::testing::TempDir dir;
  auto services = std::make_unique<mindloft::desktop::Services>();
  services->settings.state_folder = dir / "state";
  Dispatcher desk(std::move(services));

  // A folder of 1,000 notes and a 1 MiB note, beside the bench vault of 2,000 generated notes.
  auto root = dir / "vault";
  if (auto r = kc::bench::generate_vault(root, 2'000, 5); !r) return 1;
  for (int i = 0; i < 1'000; ++i) dir.write("vault/wide/n" + std::to_string(i) + ".md", "x\n");
  std::string mib(1 << 20, 'a');
  for (std::size_t i = 80; i < mib.size(); i += 81) mib[i] = '\n';
  dir.write("vault/big.md", mib);
  auto vault = kc::Vault::open(root, dir / "state");
  if (!vault) return 1;
  kc::bench::fill_index(*vault, root);
  if (!desk.services().vaults.insert(*vault)) return 1;
  const std::string id = vault->id();

  std::printf("%-18s %10s %12s %10s %10s\n", "command", "direct ms", "dispatch ms", "added ms", "allowed");
  row("core_status", median_ms([&](int) { (void)kc::status().serialize(); }),
      median_ms([&](int) { call(desk, "core_status", "{}"); }));
  row("state_health (pool)", median_ms([&](int) { (void)vault->state_health(); }),
      median_ms([&](int) { call(desk, "state_health", R"({"vaultId":")" + id + R"("})"); }));

  row("list_folder",
      median_ms([&](int) { (void)vault->list("wide"); }),
      median_ms([&](int) { call(desk, "list_folder", R"({"vaultId":")" + id + R"(","path":"wide"})"); }));

  {
    // Where a read's time goes: the pool hop and the answer's text.
    Arguments parsed = {{"vaultId", id}, {"path", "big.md"}};
    double hop = median_ms([&](int) {
      std::promise<Answer> answer;
      auto future = answer.get_future();
      desk.call("read_note", parsed, [&](Answer a) { answer.set_value(std::move(a)); });
      (void)future.get();
    });
    auto a = call(desk, "read_note", R"({"vaultId":")" + id + R"(","path":"big.md"})");
    double text = median_ms([&](int) { (void)a.text(); });
    std::printf("  read_note: call without text %.2f ms, answer text %.2f ms\n", hop, text);
  }
  row("read_note",
      median_ms([&](int) { (void)vault->read("big.md"); }),
      median_ms([&](int) { call(desk, "read_note", R"({"vaultId":")" + id + R"(","path":"big.md"})"); }));

  {
    auto snapshot = vault->read("big.md");
    std::string revision = snapshot->revision;
    double direct = median_ms([&](int i) {
      mib[0] = static_cast<char>('a' + i % 26);
      auto saved = vault->mutate("direct-" + std::to_string(i), "big.md", revision, mib);
      if (saved && *saved) revision = (*saved)->revision;
    });
    // The argument text as the interface sends it, built outside the timing.
    std::string content = kc::json::quote(mib);
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
      content[1] = static_cast<char>('A' + i % 26);
      std::string args = R"({"vaultId":")" + id + R"(","requestId":"desk-)" + std::to_string(i) +
                         R"(","path":"big.md","expectedRevision":")" + revision + R"(","content":)" + content + "}";
      auto start = Clock::now();
      auto a = call(desk, "mutate_note", args);
      times.push_back(ms_since(start));
      if (a.ok()) revision = a.value["revision"];
    }
    double through = percentiles(times).p50;
    row("mutate_note", direct, through);
  }

  {
    auto base = vault->read("big.md");
    kc::DraftRecord record{.draft_id = "bench", .sequence = 0, .base = *base, .content = mib, .mode = "source"};
    std::uint32_t sequence = 0;
    double direct = median_ms([&](int) {
      record.sequence = ++sequence;
      (void)vault->checkpoint(record);
    });
    std::vector<std::string> texts;
    for (int i = 0; i < kRuns; ++i) {
      record.sequence = ++sequence;
      texts.push_back(R"({"vaultId":")" + id + R"(","record":)" + record.serialize() + "}");
    }
    double through = median_ms([&](int i) { call(desk, "checkpoint_draft", texts[i]); });
    row("checkpoint_draft", direct, through);
  }

  {
    std::size_t hits = 0;
    double direct = median_ms([&](int) {
      auto r = vault->search_with(kc::SearchRequest{.query = "검색", .limit = 50}, kc::MeaningSource{});
      if (r) hits = r->hits.size();
    });
    double through =
        median_ms([&](int) { call(desk, "search_notes", R"({"vaultId":")" + id + R"(","query":"검색"})"); });
    row("search_notes", direct, through);
    std::printf("  (%zu hits)\n", hits);
  }

  // Image bytes as JSON: 5 MiB.
  std::string bytes(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  Json image = Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
  std::string text;
  double write = median_ms([&](int) { text = mindloft::desktop::wire::write(image); }, 10);
  std::string args = R"({"bytes":)" + text + "}";
  double read = median_ms([&](int) { (void)mindloft::desktop::wire::read_arguments(args); }, 5);
  std::printf("\n5 MiB as a number array (%.1f MB of text): write %.1f ms (goal 40), read %.1f ms (goal 250)\n",
              text.size() / 1e6, write, read);
  return 0;
}
