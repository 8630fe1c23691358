#include "support/vault_gen.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>

namespace knowledge_core::bench {

namespace {

// splitmix64: tiny, and the same on every platform and standard library
// (unlike the std distributions).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [0, n); n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // In [low, high].
  std::size_t between(std::size_t low, std::size_t high) { return low + below(high - low + 1); }
  bool chance(unsigned percent) { return below(100) < percent; }

  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

using Words = std::string_view;

constexpr std::array<Words, 40> kKoreanNouns = {
    "검색",   "색인",     "문서",   "메모",   "서버",   "설정",   "배포",     "회의",   "일정",   "데이터베이스",
    "형태소", "분석기",   "사용자", "화면",   "편집기", "모델",   "벡터",     "질문",   "답변",   "프로젝트",
    "저장소", "테스트",   "성능",   "캐시",   "파일",   "폴더",   "링크",     "제목",   "본문",   "요약",
    "목록",   "초안",     "기록",   "작업",   "계획",   "결과",   "오류",     "로그",   "버전",   "동기화"};

constexpr std::array<Words, 14> kKoreanPredicates = {
    "확인했습니다",  "정리했다",      "개선해야 한다", "추가할 예정이다", "빠르게 동작한다",
    "다시 살펴보았다", "문제가 없었다", "나눠서 처리한다", "먼저 읽어 본다", "기록해 두었다",
    "바꾸기로 했다", "천천히 옮겼습니다", "줄여야 합니다", "함께 검토했어요"};

constexpr std::array<Words, 10> kKoreanAdverbs = {"먼저", "다시", "오늘", "내일", "자주",
                                                  "아직", "이미", "조금", "매주", "항상"};

constexpr std::array<Words, 24> kEnglishNouns = {
    "index",  "query",    "note",    "server", "cache",    "parser",  "editor",  "vector",
    "model",  "release",  "build",   "folder", "snapshot", "journal", "session", "token",
    "ranking", "excerpt", "outline", "chunk",  "schema",   "lock",    "thread",  "budget"};

constexpr std::array<Words, 12> kEnglishVerbs = {"updates", "reads",   "splits", "checks",  "writes", "keeps",
                                                 "skips",   "merges",  "loads",  "returns", "scans",  "drops"};

constexpr std::array<Words, 8> kEnglishAdverbs = {"quickly", "again", "lazily", "safely",
                                                  "once",    "twice", "early",  "later"};

constexpr std::array<Words, 12> kIdentifiers = {
    "src/main.rs:12", "C++",          "@scope/name",     "v2.4.1",      "index_store.cpp", "--dry-run",
    "docs/api/beta",  "user@example.com", "std::vector", "node_modules", "e.g.",            "README.md"};

constexpr std::array<Words, 8> kFolders = {"projects/alpha", "projects/beta/design", "daily/2024", "daily/2025",
                                           "reference",      "reference/lang/cpp", "inbox",      "archive/old"};

constexpr std::array<Words, 5> kLanguages = {"cpp", "rust", "bash", "json", "python"};

bool has_final_consonant(std::string_view word) {
  // The last Hangul syllable decides between particle forms (은/는, 이/가).
  if (word.size() < 3) return false;
  auto b = reinterpret_cast<const unsigned char*>(word.data() + word.size() - 3);
  if ((b[0] & 0xF0) != 0xE0) return false;
  char32_t c = ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F);
  return c >= 0xAC00 && c <= 0xD7A3 && (c - 0xAC00) % 28 != 0;
}

void particle(std::string& out, std::string_view noun, std::string_view with_final, std::string_view without) {
  out += noun;
  out += has_final_consonant(noun) ? with_final : without;
}

void korean_sentence(Random& r, std::string& out) {
  if (r.chance(30)) {
    out += r.pick(kKoreanAdverbs);
    out += ' ';
  }
  particle(out, r.pick(kKoreanNouns), "은", "는");
  out += ' ';
  if (r.chance(35)) {
    out += r.pick(kEnglishNouns);
    out += "와 ";
  }
  particle(out, r.pick(kKoreanNouns), "을", "를");
  out += ' ';
  if (r.chance(20)) {
    out += '`';
    out += r.pick(kIdentifiers);
    out += "`에서 ";
  }
  out += r.pick(kKoreanPredicates);
  out += r.chance(85) ? ". " : "? ";
}

void english_sentence(Random& r, std::string& out) {
  std::string_view noun = r.pick(kEnglishNouns);
  out += "The ";
  out += noun;
  out += ' ';
  out += r.pick(kEnglishVerbs);
  out += " the ";
  out += r.pick(kEnglishNouns);
  if (r.chance(30)) {
    out += " in ";
    out += r.pick(kIdentifiers);
  }
  out += ' ';
  out += r.pick(kEnglishAdverbs);
  out += ". ";
}

void paragraph(Random& r, std::string& out) {
  std::size_t sentences = r.between(2, 7);
  unsigned korean_share = static_cast<unsigned>(r.between(30, 90));
  for (std::size_t s = 0; s < sentences; ++s) {
    if (r.chance(korean_share)) {
      korean_sentence(r, out);
    } else {
      english_sentence(r, out);
    }
  }
  out.back() = '\n';
  out += '\n';
}

void bullet_list(Random& r, std::string& out) {
  std::size_t items = r.between(2, 6);
  bool numbered = r.chance(30);
  for (std::size_t k = 0; k < items; ++k) {
    out += numbered ? std::to_string(k + 1) + ". " : "- ";
    if (r.chance(25)) out += "[ ] ";
    particle(out, r.pick(kKoreanNouns), "을", "를");
    out += ' ';
    out += r.pick(kKoreanPredicates);
    if (r.chance(30)) {
      out += " (";
      out += r.pick(kIdentifiers);
      out += ')';
    }
    out += '\n';
  }
  out += '\n';
}

void code_block(Random& r, std::string& out) {
  std::string_view language = r.pick(kLanguages);
  out += "```";
  out += language;
  out += '\n';
  std::size_t lines = r.between(3, 14);
  for (std::size_t k = 0; k < lines; ++k) {
    std::string_view a = r.pick(kEnglishNouns), b = r.pick(kEnglishNouns);
    if (language == "cpp") {
      out += "auto ";
      out += a;
      out += " = ";
      out += b;
      out += ".load(" + std::to_string(r.below(1000)) + ");  // " + std::string(r.pick(kKoreanNouns)) + "\n";
    } else if (language == "rust") {
      out += "let ";
      out += a;
      out += " = self.";
      out += b;
      out += ".get(" + std::to_string(r.below(64)) + ")?;\n";
    } else if (language == "bash") {
      out += "mindloft index --vault ~/notes/";
      out += a;
      out += " --dry-run\n";
    } else if (language == "json") {
      out += "  \"";
      out += a;
      out += "\": " + std::to_string(r.below(100000)) + ",\n";
    } else {
      out += "def ";
      out += a;
      out += "_";
      out += b;
      out += "(x):\n    return x * " + std::to_string(r.below(9) + 1) + "\n";
    }
    if (r.chance(10)) out += '\n';  // blank lines inside the fence
  }
  out += "```\n\n";
}

// Links point at earlier notes only, so a note never depends on the vault size.
void links(Random& r, std::string& out, std::size_t index) {
  out += "관련 문서: [[";
  out += r.pick(kKoreanNouns);
  out += ' ';
  out += r.pick(kEnglishNouns);
  out += "]], [";
  out += r.pick(kEnglishNouns);
  out += "](../";
  out += r.pick(kFolders);
  out += "/note-" + std::to_string(r.below(index + 1)) + ".md), ";
  out += "https://example.com/";
  out += r.pick(kEnglishNouns);
  out += "?q=";
  out += r.pick(kEnglishNouns);
  out += "\n\n";
}

GeneratedNote make_note(std::size_t index, std::uint32_t seed) {
  Random r((static_cast<std::uint64_t>(seed) << 32) ^ (index * 0x2545F4914F6CDD1Dull) ^ 0x6D696E646C6F6674ull);
  GeneratedNote note;
  note.relative_path = std::string(r.pick(kFolders)) + "/note-" + std::to_string(index) + ".md";

  std::string& out = note.text;
  std::string title = std::string(r.pick(kKoreanNouns)) + " " + std::string(r.pick(kEnglishNouns)) + " " +
                      std::to_string(index);
  if (r.chance(60)) {
    out += "---\ntitle: " + title + "\ntags: [";
    out += r.pick(kEnglishNouns);
    out += ", ";
    out += r.pick(kKoreanNouns);
    out += "]\ndate: 2024-0" + std::to_string(r.between(1, 9)) + "-1" + std::to_string(r.below(10)) + "\n---\n\n";
  }
  if (r.chance(85)) out += "# " + title + "\n\n";

  // Mostly short notes, a few long ones, as a real vault has.
  std::size_t sections = r.chance(8) ? r.between(12, 30) : r.between(1, 6);
  for (std::size_t s = 0; s < sections; ++s) {
    out += std::string(r.chance(70) ? "## " : "### ");
    out += r.pick(kKoreanNouns);
    out += ' ';
    out += r.pick(kEnglishNouns);
    out += '\n';
    out += '\n';
    std::size_t blocks = r.between(1, 5);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::size_t kind = r.below(10);
      if (kind < 5) {
        paragraph(r, out);
      } else if (kind < 7) {
        bullet_list(r, out);
      } else if (kind < 9) {
        code_block(r, out);
      } else {
        links(r, out, index);
      }
    }
  }
  return note;
}

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

VaultError io_error(const std::filesystem::path& path, std::string_view what) {
  return vault::error(code::io_error, "벤치마크 보관함을 쓰지 못했습니다(" + path.string() + "): " +
                                          std::string(what) + ".");
}

}  // namespace

std::vector<GeneratedNote> generate_notes(std::size_t notes, std::uint32_t seed) {
  std::vector<GeneratedNote> out;
  out.reserve(notes);
  for (std::size_t k = 0; k < notes; ++k) out.push_back(make_note(k, seed));
  return out;
}

Result<void> generate_vault(const std::filesystem::path& root, std::size_t notes, std::uint32_t seed) {
  for (std::size_t k = 0; k < notes; ++k) {
    GeneratedNote note = make_note(k, seed);
    std::filesystem::path path = root / note.relative_path;
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error(path.parent_path(), ec.message()));
    std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "wb"));
    if (!file) return std::unexpected(io_error(path, std::generic_category().message(errno)));
    if (std::fwrite(note.text.data(), 1, note.text.size(), file.get()) != note.text.size() ||
        std::fclose(file.release()) != 0) {
      return std::unexpected(io_error(path, std::generic_category().message(errno)));
    }
  }
  return {};
}

}  // namespace knowledge_core::bench
