// Context packing, three measures.
//
// 1. Deep answers: long notes whose answering line sits past their first
//    2,000 tokens, beside the example vault. Each question is packed at a
//    budget of 2,000 tokens, and we count the bundles that hold the line
//    (and, for comparison, what the note's first 2,000 tokens would hold).
// 2. Speed on the generated 10,000-note vault, keyword mode, no judges: a
//    context call beside the keyword search of the same query plus the reads
//    of the notes the context call placed, measured side by side.
// 3. A note of nearly 10 MiB: one call's time and its peak memory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/index_fill.h"
#include "support/vault_gen.h"
#include "testing/temp.h"
#include "text/budget.h"
#include "text/unicode.h"
#include "vault/context/pipeline.h"
#include "vault/maintenance/maintenance.h"

using namespace knowledge_core;
using bench::Clock;
using bench::ms_since;
using bench::percentiles;
namespace sfs = std::filesystem;

namespace {

constexpr std::uint32_t kDeepBudget = 2000;

struct DeepQuestion {
  std::string_view file;
  std::string_view title;
  std::string_view intro;    // the note's opening: it names the topic, so its head is a tempting match
  std::string_view heading;  // of the section that answers
  std::string_view query;
  std::string_view intent;
  std::string_view answer;   // the answering line
};

constexpr DeepQuestion kQuestions[] = {
    {"운영 매뉴얼.md", "운영 매뉴얼",
     "서버 운영에서 반복하는 일을 모았다. 백업, 배포, 장애 대응, 키 관리 순서로 적는다.\n백업 이야기는 뒤에 자세히 "
     "나온다.",
     "백업 정책", "백업 보존 기간", "백업을 며칠 동안 보관하나",
     "백업 보존 기간은 90일이며, 그 뒤에는 월별 스냅숏 하나만 남긴다."},
    {"서버 설정 노트.md", "서버 설정 노트",
     "설정 파일의 항목과 기본값을 정리한다. 캐시와 로그, 연결 수 제한이 주로 바뀐다.", "캐시", "캐시 만료",
     "캐시는 얼마 뒤에 만료되나", "캐시 만료 시간은 기본 15분이고, 설정의 cache.ttl로 바꾼다."},
    {"릴리스 기록.md", "릴리스 기록",
     "버전마다 무엇을 배포했는지, 문제가 생기면 어떻게 되돌렸는지 적어 둔다. 롤백도 여기에 남긴다.", "되돌리기",
     "배포 롤백 절차", "배포를 되돌리는 방법", "롤백은 직전 태그를 다시 배포하는 것으로 끝낸다: `deploy --tag v2.3.0`."},
    {"integration-notes.md", "Integration notes",
     "Notes on the partner API: authentication, paging, errors and limits. The rate limit bit us twice.",
     "Limits", "API rate limit", "how many requests may we send",
     "The API rate limit is 120 requests per minute per key; bursts above that get HTTP 429."},
    {"2025 회의록 모음.md", "2025 회의록 모음",
     "올해 회의의 결정만 모은 노트. 색인과 검색, 배포 주기에 대한 결정이 많다.", "3월 셋째 주",
     "색인 주기 결정", "색인 주기를 어떻게 하기로 했나",
     "결정: 색인 주기는 10분으로 줄이고, 야간에는 전체 재구성을 한다."},
    {"baking-log.md", "Baking log",
     "Every bake with flour, water and timing. Hydration creeps up as the starter gets stronger.",
     "Country loaf, week 12", "sourdough hydration", "what hydration did the loaf end at",
     "Final hydration for the country loaf: 78%, with 2% salt and a 14-hour cold retard."},
};

// The example notes as sections of a longer note: their own headings one
// level deeper, their front matter and title left out.
std::vector<std::string> example_sections(const sfs::path& examples) {
  std::vector<sfs::path> files;
  for (auto& e : sfs::recursive_directory_iterator(examples))
    if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> sections;
  for (const auto& f : files) {
    std::istringstream in(bench::slurp(f));
    std::string out = "## " + f.stem().string() + "\n\n", line;
    bool front = false, first = true;
    while (std::getline(in, line)) {
      if (first && line == "---") {
        front = true;
        first = false;
        continue;
      }
      first = false;
      if (front) {
        front = line != "---";
        continue;
      }
      if (line.starts_with("# ")) continue;
      if (line.starts_with("#")) line = "#" + line;
      out += line + "\n";
    }
    sections.push_back(out + "\n");
  }
  return sections;
}

struct LongNote {
  std::string text;
  std::size_t answer_at = 0;  // byte of the answering line
};

LongNote long_note(const DeepQuestion& q, const std::vector<std::string>& filler, std::size_t rotate) {
  LongNote n;
  n.text = "# " + std::string(q.title) + "\n\n" + std::string(q.intro) + "\n\n";
  std::size_t k = rotate;
  while (text::weigh(n.text) < 2600) n.text += filler[k++ % filler.size()];
  n.text += "## " + std::string(q.heading) + "\n\n";
  n.text += "이 절은 앞의 내용을 정리한다. 여러 번 바뀐 끝에 지금의 값이 되었다.\n\n";
  n.answer_at = n.text.size();
  n.text += std::string(q.answer) + "\n\n";
  n.text += "바꿀 때는 이 노트부터 고친다.\n\n";
  for (int i = 0; i < 4; ++i) n.text += filler[k++ % filler.size()];
  return n;
}

// Scores a passage by the question's words it holds: a stand-in for the
// local judge, to run the judged road without a model.
class OverlapJudge : public Judge {
 public:
  std::string generation() const override { return "overlap"; }
  Result<std::vector<float>> score(std::string_view question, const std::vector<std::string>& passages) override {
    std::vector<std::string> words;
    std::istringstream in{std::string(question)};
    for (std::string w; in >> w;)
      if (text::count_chars(w) >= 2) words.push_back(text::lowercase(w.substr(0, std::min<std::size_t>(w.size(), 6))));
    std::vector<float> out;
    for (const auto& p : passages) {
      std::string lower = text::lowercase(p);
      float s = 0;
      for (const auto& w : words)
        if (lower.find(w) != std::string::npos) s += 3.0f;
      out.push_back(s);
    }
    passages_seen += passages.size();
    return out;
  }
  std::size_t passages_seen = 0;
};

// Left-aligned in `width` terminal columns (a Hangul syllable takes two).
std::string padded(std::string_view text, std::size_t width) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = text::next_code_point(text, i);
    columns += c >= 0x1100 ? 2 : 1;
  }
  return std::string(text) + std::string(columns < width ? width - columns : 1, ' ');
}

int deep_answers(const sfs::path& source) {
  testing::TempDir dir;
  sfs::path root = dir / "vault";
  sfs::copy(source / "examples/vault", root, sfs::copy_options::recursive);
  auto filler = example_sections(source / "examples/vault");
  std::vector<LongNote> notes;
  for (std::size_t i = 0; i < std::size(kQuestions); ++i) {
    notes.push_back(long_note(kQuestions[i], filler, i * 3));
    dir.write("vault/long/" + std::string(kQuestions[i].file), notes.back().text);
  }
  auto vault = Vault::open(root, dir / "state");
  if (!vault) {
    std::fprintf(stderr, "%s\n", vault.error().text().c_str());
    return 1;
  }
  if (auto r = vault->reconcile(false); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }

  std::printf("== deep answers: %zu questions, budget %u tokens\n", std::size(kQuestions), kDeepBudget);
  std::printf("%s %14s %12s %8s\n", padded("query", 22).c_str(), "tokens before", "first 2,000", "bundle");
  int held = 0, in_head = 0;
  for (std::size_t i = 0; i < std::size(kQuestions); ++i) {
    const auto& q = kQuestions[i];
    const auto& n = notes[i];
    double before = text::weigh(std::string_view(n.text).substr(0, n.answer_at));
    bool head = text::cut_at_block(n.text, kDeepBudget).find(q.answer) != std::string_view::npos;
    ContextRequest request{.query = std::string(q.query),
                           .intent = std::string(q.intent),
                           .budget = kDeepBudget,
                           .mode = SearchMode::keyword};
    auto bundle = vault->context_checked(request, MeaningSource{}, nullptr, nullptr);
    bool got = bundle && bundle->render().find(q.answer) != std::string::npos;
    if (bundle && bundle->used_tokens > kDeepBudget) std::printf("  over budget: %u\n", bundle->used_tokens);
    held += got;
    in_head += head;
    std::printf("%s %14.0f %12s %8s\n", padded(q.query, 22).c_str(), before, head ? "yes" : "no", got ? "yes" : "no");
  }
  std::printf("bundles at %u tokens holding the answering line: %d of %zu; a note's first 2,000 tokens: %d of %zu\n\n",
              kDeepBudget, held, std::size(kQuestions), in_head, std::size(kQuestions));
  return 0;
}

int speed(std::size_t count, int runs) {
  testing::TempDir dir;
  auto root = dir / "vault";
  if (auto r = bench::generate_vault(root, count, 5); !r) return 1;
  auto vault = Vault::open(root, dir / "state");
  if (!vault) {
    std::fprintf(stderr, "%s\n", vault.error().text().c_str());
    return 1;
  }
  auto start = Clock::now();
  bench::fill_index(*vault, root);
  std::printf("== speed: index of %zu notes built in %.1f s; %d runs per query, keyword mode\n", count,
              ms_since(start) / 1000, runs);
  std::printf("%s %12s %14s %6s %6s %14s %16s\n", padded("query", 20).c_str(), "context p50", "search+reads",
              "ratio", "notes", "judged p50", "+ms per passage");

  const char* queries[] = {"검색", "snapshot", "검색 색인 성능", "cache index build", "형태소 분석기"};
  double worst = 0;
  for (const char* q : queries) {
    ContextRequest request{.query = q, .mode = SearchMode::keyword};
    std::vector<double> ours, floor, judged;
    std::size_t placed = 0, passages = 0;
    OverlapJudge judge;
    for (int i = 0; i < runs + 2; ++i) {
      auto t = Clock::now();
      auto bundle = vault->context_checked(request, MeaningSource{}, nullptr, nullptr);
      double ctx_ms = ms_since(t);
      if (!bundle) {
        std::fprintf(stderr, "%s\n", bundle.error().text().c_str());
        return 1;
      }
      t = Clock::now();
      auto found = vault->search_with(SearchRequest{.query = q, .limit = 5, .mode = SearchMode::keyword}, MeaningSource{});
      for (const auto& n : bundle->notes) (void)vault->read(n.relative_path);
      double base_ms = ms_since(t);
      if (!found) return 1;
      std::size_t seen = judge.passages_seen;
      t = Clock::now();
      (void)vault->context_checked(request, MeaningSource{}, &judge, nullptr);
      double judged_ms = ms_since(t);
      if (i < 2) continue;  // the first runs register the notes and warm the caches
      ours.push_back(ctx_ms);
      floor.push_back(base_ms);
      judged.push_back(judged_ms);
      placed = bundle->notes.size();
      passages = judge.passages_seen - seen;
    }
    auto o = percentiles(ours), f = percentiles(floor), j = percentiles(judged);
    double ratio = o.p50 / f.p50;
    worst = std::max(worst, ratio);
    std::printf("%s %9.1f ms %11.1f ms %6.2f %6zu %11.1f ms %9.2f (%zu)\n", padded(q, 20).c_str(), o.p50, f.p50, ratio,
                placed, j.p50, (j.p50 - o.p50) / static_cast<double>(std::max<std::size_t>(passages, 1)), passages);
  }
  std::printf("worst p50 ratio %.2f (goal: under 2.0)\n", worst);
  std::printf("judged: a word-overlap stand-in judge in this process (the model host's judge is not in this build), "
              "so the added time per passage is what the wider search (10 notes), their reads and the judging road "
              "cost, without a model\n\n");
  return 0;
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return -1;
}

constexpr std::string_view kHugeQuery = "회전 주기";
constexpr std::string_view kHugeAnswer = "회전 주기의 결론: 키는 90일마다 바꾼다.";

// One context call in a process that has done nothing else, so its peak
// memory is the call's own (plus opening the vault).
int huge_call(const sfs::path& root, const sfs::path& state) {
  long start_rss = status_kib("VmRSS:");
  auto vault = Vault::open(root, state);
  if (!vault) return 1;
  ContextRequest request{.query = std::string(kHugeQuery), .budget = 2000, .mode = SearchMode::keyword};
  auto t = Clock::now();
  auto bundle = vault->context_checked(request, MeaningSource{}, nullptr, nullptr);
  double ms = ms_since(t);
  if (!bundle) return 1;
  std::printf("one context call %.0f ms; the process's peak memory %.1f MB (%.1f MB at its start); %u of %u "
              "tokens; answer %s\n",
              ms, static_cast<double>(status_kib("VmHWM:")) / 1024.0, static_cast<double>(start_rss) / 1024.0,
              bundle->used_tokens, bundle->budget_tokens,
              bundle->render().find(kHugeAnswer) != std::string::npos ? "held" : "missing");
  return 0;
}

int huge_note() {
  testing::TempDir dir;
  std::string text = "# 큰 기록\n\n";
  const std::string paragraph = "평범한 기록 문장이 이어지며 특별한 내용은 없다. the quick brown fox.\n\n";
  for (int s = 0; text.size() < 10'000'000; ++s) {
    text += "## 기록 " + std::to_string(s) + "\n\n";
    if (s == 2000) text += std::string(kHugeAnswer) + "\n\n";
    for (int p = 0; p < 40; ++p) text += paragraph;
  }
  dir.write("vault/huge.md", text);
  {
    auto vault = Vault::open(dir / "vault", dir / "state");
    if (!vault || !vault->reconcile(false)) return 1;
  }
  std::printf("== a %.1f MB note, budget 2,000: ", static_cast<double>(text.size()) / 1e6);
  std::fflush(stdout);
  std::string self = sfs::read_symlink("/proc/self/exe").string();
  std::string command = "'" + self + "' huge-call '" + (dir / "vault").string() + "' '" + (dir / "state").string() + "'";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "huge-call") return huge_call(argv[2], argv[3]);
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  if (int rc = deep_answers(MINDLOFT_SOURCE_DIR)) return rc;
  if (int rc = speed(count, runs)) return rc;
  return huge_note();
}
