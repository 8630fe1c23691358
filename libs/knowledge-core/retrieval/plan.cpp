#include "retrieval/plan.h"

#include <algorithm>

#include "indexing/analyzer.h"
#include "text/strings.h"
#include "text/unicode.h"

namespace knowledge_core::retrieval {

namespace {

using text::next_code_point;

const std::vector<std::string_view> kParticles = {
    "으로는", "에서는", "에서도", "이라는", "으로", "에서", "에게", "까지", "부터", "처럼", "보다",
    "이란",   "라는",   "에는",   "에도",   "이나", "은",   "는",   "이",   "가",   "을",   "를",
    "의",     "에",     "와",     "과",     "도",   "만",   "로",   "란",   "나"};
const std::vector<std::string_view> kEndings = {"합니다", "입니다", "됩니다", "해야", "하는", "하다", "한다",
                                                "하고",   "하면",   "해서",   "했다", "하기", "되는", "되다",
                                                "된다",   "됐다",   "되어",   "되면", "이다", "한",   "할",
                                                "함",     "된",     "될",     "됨"};
const std::vector<std::string_view> kNumerals = {"한",   "두",   "세",   "네", "다섯", "여섯",
                                                 "일곱", "여덟", "아홉", "열", "몇"};

constexpr std::size_t kMaxChars = 512;
constexpr std::size_t kMaxWords = 32;
constexpr std::size_t kQuestionChars = 2000;



bool ascii_alnum(char32_t c) { return c < 0x80 && ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')); }
bool hangul(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }
bool alnum(char32_t c) { return text::is_alphanumeric(c); }
bool identifier_symbol(char32_t c) { return c < 0x80 && std::string_view("+#@/._-:").find(static_cast<char>(c)) != std::string_view::npos; }
bool identifier_char(char32_t c) { return alnum(c) || identifier_symbol(c); }
bool separator(char32_t c) { return c < 0x80 && std::string_view("-/.:_").find(static_cast<char>(c)) != std::string_view::npos; }
bool word_char(char32_t c) { return ascii_alnum(c) || c == '_'; }

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    char32_t c = next_code_point(s, i);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view trim_white(std::string_view s) {
  auto cps = split_white(s);
  if (cps.empty()) return {};
  const char* begin = cps.front().data();
  const char* end = cps.back().data() + cps.back().size();
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

std::u32string trim_non_alnum(std::u32string_view w) {
  std::size_t a = 0, b = w.size();
  while (a < b && !alnum(w[a])) ++a;
  while (b > a && !alnum(w[b - 1])) --b;
  return std::u32string(w.substr(a, b - a));
}

bool is_particle(std::string_view s) {
  return std::find(kParticles.begin(), kParticles.end(), s) != kParticles.end();
}

// "" or exactly one particle.
bool particle_or_nothing(std::string_view rest) { return rest.empty() || is_particle(rest); }

bool counter_with_particle(std::string_view s, bool allow_steps) {
  for (std::string_view counter : {std::string_view("가지"), std::string_view("단계")}) {
    if (counter == "단계" && !allow_steps) continue;
    if (s.starts_with(counter) && particle_or_nothing(s.substr(counter.size()))) return true;
  }
  return false;
}

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Words like «3가지», «세 단계» count things rather than name them.
std::vector<bool> counting_words(const std::vector<std::string>& trimmed) {
  std::vector<bool> counting(trimmed.size(), false);
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    std::string_view t = trimmed[i];
    std::size_t digits = 0;
    while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
    if (digits > 0 && counter_with_particle(t.substr(digits), /*allow_steps=*/false)) counting[i] = true;
    for (std::string_view n : kNumerals) {
      if (t.size() > n.size() && t.starts_with(n) && counter_with_particle(t.substr(n.size()), true)) counting[i] = true;
    }
    if (i + 1 < trimmed.size()) {
      bool numeral = std::find(kNumerals.begin(), kNumerals.end(), t) != kNumerals.end();
      if (numeral && counter_with_particle(trimmed[i + 1], true)) counting[i] = counting[i + 1] = true;
      if (all_ascii_digits(t) && counter_with_particle(trimmed[i + 1], false)) counting[i] = counting[i + 1] = true;
    }
  }
  if (std::all_of(counting.begin(), counting.end(), [](bool b) { return b; })) counting.assign(counting.size(), false);
  return counting;
}

bool all_hangul(std::u32string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), hangul); }


Term ordinary_term(std::string_view word, std::vector<Standalone>& standalone) {
  std::u32string core = trim_non_alnum(text::to_utf32(word));
  std::size_t n = core.size();
  bool capitals = std::all_of(core.begin(), core.end(), [](char32_t c) { return c >= 'A' && c <= 'Z'; });
  if (n >= 2 && n <= 5 && capitals) {
    standalone.push_back(Standalone{text::to_utf8(core), true});
  } else if (n >= 1 && n <= 2 && all_hangul(core)) {
    standalone.push_back(Standalone{text::to_utf8(core), false});
  }

  std::string core_text = text::to_utf8(core);
  std::vector<std::string> forms{core_text};
  auto try_strip = [&](const std::vector<std::string_view>& table) {
    for (std::string_view suffix : table) {
      if (!core_text.ends_with(suffix)) continue;
      std::u32string stem = text::to_utf32(std::string_view(core_text).substr(0, core_text.size() - suffix.size()));
      if (stem.size() >= 2 && all_hangul(stem)) {
        forms.push_back(text::to_utf8(stem));
        return true;
      }
    }
    return false;
  };
  if (!try_strip(kParticles)) try_strip(kEndings);

  Term t;
  auto morphemes = indexing::analyze(word);
  t.content = morphemes.empty() ||
              std::any_of(morphemes.begin(), morphemes.end(), [](const indexing::Morpheme& m) { return m.content; });
  for (auto& m : morphemes) t.parts.push_back(std::move(m.surface));
  std::vector<std::string> exact_forms;
  for (const auto& f : forms) {
    if (f.empty()) continue;
    t.variants.push_back(text::lowercase(f));
    if (text::count_chars(f) > 2) exact_forms.push_back(quote(f));
  }
  if (!exact_forms.empty()) t.exact = "(" + text::join(exact_forms, " OR ") + ")";
  if (!t.parts.empty()) t.morph = quote(text::join(t.parts, " "));
  return t;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace plan {

const std::vector<std::string_view>& particles() { return kParticles; }

Result<void> validate(std::string_view query) {
  if (text::count_chars(query) > kMaxChars || split_white(query).size() > kMaxWords)
    return std::unexpected(
        vault::error(code::invalid_request, "검색어는 512자, 공백으로 나눈 32개 단어 이내로 입력하세요."));
  return {};
}

std::string question(const std::optional<std::string>& q, std::string_view query) {
  if (q) {
    std::string_view trimmed = trim_white(*q);
    if (!trimmed.empty()) {
      std::u32string cps = text::to_utf32(trimmed);
      if (cps.size() > kQuestionChars) cps.resize(kQuestionChars);
      return text::nfc(text::to_utf8(cps));
    }
  }
  return text::nfc(query);
}

std::optional<std::string> unicode_identifier(std::string_view word) {
  std::u32string w = text::to_utf32(word);
  std::size_t a = 0, b = w.size();
  while (a < b && !identifier_char(w[a])) ++a;
  while (b > a && !identifier_char(w[b - 1])) --b;
  auto lead = [](char32_t c) { return c < 0x80 && std::string_view(":-/#+_").find(static_cast<char>(c)) != std::string_view::npos; };
  auto trail = [](char32_t c) { return c < 0x80 && std::string_view("-./:@_").find(static_cast<char>(c)) != std::string_view::npos; };
  while (a < b && lead(w[a])) ++a;
  while (b > a && trail(w[b - 1])) --b;
  std::u32string id = w.substr(a, b - a);
  if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return std::nullopt;
  if (!std::any_of(id.begin(), id.end(), ascii_alnum) || !std::any_of(id.begin(), id.end(), separator))
    return std::nullopt;
  bool foreign_piece = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= id.size(); ++i) {
    if (i == id.size() || separator(id[i])) {
      if (i > start && alnum(id[start]) && id[start] >= 0x80) foreign_piece = true;
      start = i + 1;
    }
  }
  if (!foreign_piece) return std::nullopt;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < id.size(); ++i)
    if (ascii_alnum(id[i])) cut = i + 1;
  if (is_particle(text::to_utf8(std::u32string_view(id).substr(cut)))) id.resize(cut);
  return text::lowercase(text::to_utf8(id));
}

bool identifier_in(std::string_view haystack, std::string_view identifier) {
  // Both identifier forms are pieces of their run, lower-cased; a run that
  // does not hold the identifier in some letter case cannot give it. The
  // Kelvin sign is the one character outside ASCII whose lower case is
  // ASCII ("k"), so a run holding it is always tested.
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";
  bool ascii_id = std::all_of(identifier.begin(), identifier.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  auto may_hold = [&](std::string_view run) {
    if (!ascii_id || identifier.empty() || run.find(kKelvin) != std::string_view::npos) return true;
    if (run.size() < identifier.size()) return false;
    for (std::size_t i = 0; i + identifier.size() <= run.size(); ++i)
      if (text::ascii_iequals(run.substr(i, identifier.size()), identifier)) return true;
    return false;
  };
  auto gives = [&](std::string_view run) {
    if (auto form = unicode_identifier(run)) {
      if (*form == identifier) return true;
      std::size_t p = 0;
      while (p <= form->size()) {
        std::size_t q = form->find_first_of(":/", p);
        if (q == std::string::npos) q = form->size();
        if (std::string_view(*form).substr(p, q - p) == identifier) return true;
        p = q + 1;
      }
      return false;
    }
    for (const auto& token : indexing::technical(run))
      if (token == identifier) return true;
    return false;
  };
  // Tests the runs from `i` on, up to the first that starts after `last`;
  // leaves `i` where it stopped.
  auto test_runs = [&](std::size_t& i, std::size_t last) {
    while (i < haystack.size()) {
      std::size_t start = i;
      char32_t c = text::next_code_point(haystack, i);
      if (!identifier_char(c)) continue;
      if (start > last) {
        i = start;
        return false;
      }
      std::size_t end = i;
      while (end < haystack.size()) {
        std::size_t next = end;
        if (!identifier_char(text::next_code_point(haystack, next))) break;
        end = next;
      }
      i = end;
      std::string_view run = haystack.substr(start, end - start);
      if (may_hold(run) && gives(run)) return true;
    }
    return false;
  };
  if (!ascii_id || identifier.empty() || haystack.find(kKelvin) != std::string_view::npos) {
    std::size_t i = 0;
    return test_runs(i, haystack.size());
  }
  // Only the runs around a place holding the identifier in some letter case
  // can pass, so decoding starts just before each such place: after the
  // nearest ASCII byte that is no identifier character (an ASCII byte always
  // stands alone as a character, so the runs from there are the runs the
  // whole text has).
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  const char first = lower(identifier.front());
  std::size_t tested = 0;  // the runs before this were tested
  for (std::size_t p = 0; p + identifier.size() <= haystack.size(); ++p) {
    if (lower(haystack[p]) != first || !text::ascii_iequals(haystack.substr(p, identifier.size()), identifier))
      continue;
    if (p < tested) continue;
    std::size_t from = p;
    while (from > tested) {
      auto b = static_cast<unsigned char>(haystack[from - 1]);
      if (b < 0x80 && !identifier_char(b)) break;
      --from;
    }
    if (test_runs(from, p)) return true;
    tested = from;
  }
  return false;
}

QueryPlan compile(std::string_view query) {
  QueryPlan plan;
  std::u32string cps = text::to_utf32(text::nfc(query));
  if (cps.size() > kMaxChars) cps.resize(kMaxChars);
  // A NUL would end the text that FTS5 reads inside a quoted string; it
  // separates words like white space instead.
  std::replace(cps.begin(), cps.end(), U'\0', U' ');
  std::string source = text::to_utf8(cps);

  auto words = split_white(source);
  {
    std::vector<std::string> pieces(words.begin(), words.end());
    plan.normalized = text::join(pieces, " ");
  }
  plan.identity_key = indexing::identity(source);
  if (words.size() > kMaxWords) words.resize(kMaxWords);

  std::vector<std::string> trimmed;
  for (auto w : words) trimmed.push_back(text::to_utf8(trim_non_alnum(text::to_utf32(w))));
  auto counting = counting_words(trimmed);

  for (std::size_t i = 0; i < words.size(); ++i) {
    if (counting[i]) continue;
    std::string_view word = words[i];
    if (auto id = plan::unicode_identifier(word)) {
      plan.identifiers.push_back(*id);
      plan.highlights.push_back(*id);
      continue;
    }
    if (auto tokens = indexing::technical(word); !tokens.empty()) {
      plan.identifiers.push_back(tokens.front());
      plan.highlights.push_back(tokens.front());
      continue;
    }
    Term t = ordinary_term(word, plan.standalone);
    if (t.morph || t.exact) plan.terms.push_back(std::move(t));
  }

  for (const auto& t : plan.terms) {
    for (const auto& v : t.variants) plan.highlights.push_back(v);
    for (const auto& p : t.parts)
      if (text::count_chars(p) > 1) plan.highlights.push_back(p);
  }
  std::stable_sort(plan.highlights.begin(), plan.highlights.end(), [](const std::string& a, const std::string& b) {
    return text::count_chars(a) > text::count_chars(b);
  });
  plan.highlights.erase(std::unique(plan.highlights.begin(), plan.highlights.end()), plan.highlights.end());
  return plan;
}

}  // namespace plan

std::optional<std::string> QueryPlan::phrase_morph() const {
  if (terms.size() < 2 || !identifiers.empty()) return std::nullopt;
  std::vector<std::string> all;
  for (const auto& t : terms) {
    if (t.parts.empty()) return std::nullopt;
    all.insert(all.end(), t.parts.begin(), t.parts.end());
  }
  if (all.size() < 2) return std::nullopt;
  return quote(text::join(all, " "));
}

std::optional<std::string> QueryPlan::phrase_verbatim() const {
  if (text::count_chars(normalized) > 2 && normalized.find(' ') != std::string::npos) return quote(normalized);
  return std::nullopt;
}

bool QueryPlan::literal_identifier_query() const {
  if (!identifiers.empty() && terms.empty()) return true;
  if (terms.size() != 1 || identity_key.empty()) return false;
  bool letter = false, digit = false;
  for (char c : identity_key) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else {
      return false;
    }
  }
  return letter && digit;
}

bool Standalone::stands_in(std::string_view haystack) const {
  std::u32string w = text::to_utf32(word);
  if (w.empty()) return false;
  bool korean = hangul(w[0]);
  auto in_class = [&](char32_t c) { return korean ? hangul(c) : word_char(c); };
  // Hangul has no letter case, so a Hangul word (and any word compared with
  // its case) is found by its bytes; only the edges need decoding.
  bool caseless = match_case || std::all_of(w.begin(), w.end(), [](char32_t c) {
                    return hangul(c) || (c < 0x80 && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z'));
                  });
  if (caseless) {
    for (std::size_t at = haystack.find(word); at != std::string_view::npos; at = haystack.find(word, at + 1)) {
      if (at > 0) {
        std::size_t back = at - 1;
        while (back > 0 && (static_cast<unsigned char>(haystack[back]) & 0xC0) == 0x80) --back;
        std::size_t probe = back;
        if (in_class(text::next_code_point(haystack, probe))) continue;
      }
      std::size_t end = at + word.size(), j = end;
      while (j < haystack.size()) {
        std::size_t next = j;
        if (!in_class(text::next_code_point(haystack, next))) break;
        j = next;
      }
      if (j == end) return true;
      if (korean && is_particle(haystack.substr(end, j - end))) return true;
    }
    return false;
  }

  std::u32string t = text::to_utf32(haystack);
  if (t.size() < w.size()) return false;
  auto lower_one = [](char32_t c) {
    std::string s;
    text::append_lowercase(s, c);
    return s;
  };
  auto same = [&](char32_t a, char32_t b) { return a == b || lower_one(a) == lower_one(b); };
  for (std::size_t i = 0; i + w.size() <= t.size(); ++i) {
    bool equal = true;
    for (std::size_t k = 0; k < w.size() && equal; ++k) equal = same(t[i + k], w[k]);
    if (!equal) continue;
    if (i > 0 && in_class(t[i - 1])) continue;
    std::size_t j = i + w.size();
    while (j < t.size() && in_class(t[j])) ++j;
    if (j == i + w.size()) return true;
    if (korean && is_particle(text::to_utf8(std::u32string_view(t).substr(i + w.size(), j - i - w.size()))))
      return true;
  }
  return false;
}

bool QueryPlan::names(std::string_view title, std::string_view file_name) const {
  if (identifiers.empty() && terms.empty()) return false;
  std::string joined = text::nfc(std::string(title) + " " + std::string(file_name));
  std::string lower = text::lowercase(joined);
  for (const auto& s : standalone)
    if (!s.stands_in(joined)) return false;
  for (const auto& id : identifiers)
    if (!plan::identifier_in(lower, id)) return false;
  for (const auto& t : terms) {
    bool covered = std::any_of(t.variants.begin(), t.variants.end(),
                               [&](const std::string& v) { return lower.find(v) != std::string::npos; });
    if (!covered && t.parts.size() >= 2)
      covered = std::all_of(t.parts.begin(), t.parts.end(),
                            [&](const std::string& p) { return lower.find(p) != std::string::npos; });
    if (!covered) return false;
  }
  return true;
}

}  // namespace knowledge_core::retrieval
