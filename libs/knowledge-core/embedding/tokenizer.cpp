#include "embedding/tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <variant>

#include <nlohmann/json.hpp>

#include "text/unicode.h"

namespace knowledge_core::embedding {

namespace {

using nlohmann::json;

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Thrown only inside this file while reading the JSON; parse() turns it
// (and nlohmann's own exceptions) into the error value.
struct Refused {
  std::string what;
};

VaultError refused(std::string_view what) {
  return vault::error(code::semantic_unavailable, "토크나이저 파일을 쓸 수 없습니다: " + std::string(what));
}

// Length of the well-formed UTF-8 character at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t char_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t n = s.size() - i;
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char d = at(i + 1);
    if (c == 0xE0 && d < 0xA0) return 0;
    if (c == 0xED && d > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char d = at(i + 1);
    if (c == 0xF0 && d < 0x90) return 0;
    if (c == 0xF4 && d > 0x8F) return 0;
    return 4;
  }
  return 0;
}

bool is_space_at(std::string_view s, std::size_t i, std::size_t& length) {
  std::size_t next = i;
  char32_t c = text::next_code_point(s, next);
  length = next - i;
  return text::is_white_space(c);
}

std::string base64_decode(std::string_view in) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(in.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  for (char ch : in) {
    if (ch == '=') break;
    int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) throw Refused{"precompiled_charsmap이 base64가 아닙니다"};
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// sentencepiece's precompiled character map: a double-array trie (darts
// layout) over UTF-8 byte sequences whose values are offsets of
// NUL-terminated replacement strings.
class CharsMap {
 public:
  explicit CharsMap(std::string_view blob) {
    if (blob.size() < 4) throw Refused{"precompiled_charsmap이 너무 짧습니다"};
    std::uint32_t trie_bytes = 0;
    for (int k = 3; k >= 0; --k) trie_bytes = (trie_bytes << 8) | static_cast<unsigned char>(blob[k]);
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4) throw Refused{"precompiled_charsmap의 길이가 맞지 않습니다"};
    units_.resize(trie_bytes / 4);
    for (std::size_t u = 0; u < units_.size(); ++u) {
      std::uint32_t v = 0;
      for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(blob[4 + u * 4 + k]);
      units_[u] = v;
    }
    normalized_ = std::string(blob.substr(4 + trie_bytes));
  }

  bool empty() const { return units_.empty(); }

  // The longest rule matching at s[pos:]: its length and replacement.
  bool longest(std::string_view s, std::size_t pos, std::size_t& length, std::string_view& replacement) const {
    if (units_.empty()) return false;
    std::size_t node = offset(units_[0]);
    length = 0;
    std::uint32_t value = 0;
    for (std::size_t i = pos; i < s.size(); ++i) {
      auto byte = static_cast<unsigned char>(s[i]);
      node ^= byte;
      if (node >= units_.size()) break;
      std::uint32_t unit = units_[node];
      if ((unit & ((1U << 31) | 0xFF)) != byte) break;
      node ^= offset(unit);
      if (node >= units_.size()) break;
      if ((unit >> 8) & 1) {
        length = i + 1 - pos;
        value = units_[node] & ((1U << 31) - 1);
      }
    }
    if (length == 0 || value >= normalized_.size()) return false;
    std::string_view rest = std::string_view(normalized_).substr(value);
    replacement = rest.substr(0, rest.find('\0'));
    return true;
  }

 private:
  static std::size_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }
  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

struct Precompiled {
  std::shared_ptr<const CharsMap> map;
};
struct Replace {
  std::string literal;             // a String pattern
  std::optional<std::regex> regex; // a Regex pattern without a fast form
  char run_char = 0;               // "X{n,}" or "X+": runs of one ASCII character
  std::size_t run_min = 0;
  std::string content;
};
struct Strip {
  bool left = false;
  bool right = false;
};
struct Nfkc {};
using NormalizerStep = std::variant<Precompiled, Replace, Strip, Nfkc>;

struct Metaspace {
  enum class Prepend { always, first, never };
  std::string replacement = "\u2581";
  Prepend prepend = Prepend::always;
  bool split = true;
};
struct WhitespaceSplit {};
using PreTokenizerStep = std::variant<Metaspace, WhitespaceSplit>;

// A piece of text between pre-tokenizer steps; `at_start` when it begins
// the original text (Metaspace's "first" scheme prepends only there).
struct Word {
  std::string text;
  bool at_start = false;
};

std::string run_step(const Precompiled& step, std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::size_t length = 0;
    std::string_view replacement;
    if (step.map->longest(in, pos, length, replacement)) {
      out += replacement;
      pos += length;
      continue;
    }
    std::size_t n = char_length(in, pos);
    if (n == 0) {
      out += kReplacementChar;
      pos += 1;
    } else {
      out.append(in.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string run_step(const Replace& step, std::string_view in) {
  std::string out;
  if (step.run_min > 0) {
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
      if (in[i] != step.run_char) {
        out.push_back(in[i++]);
        continue;
      }
      std::size_t j = i;
      while (j < in.size() && in[j] == step.run_char) ++j;
      if (j - i >= step.run_min)
        out += step.content;
      else
        out.append(in.substr(i, j - i));
      i = j;
    }
    return out;
  }
  if (step.regex) return std::regex_replace(std::string(in), *step.regex, step.content);
  if (step.literal.empty()) return std::string(in);
  std::size_t i = 0;
  while (true) {
    std::size_t hit = in.find(step.literal, i);
    if (hit == std::string_view::npos) break;
    out.append(in.substr(i, hit - i));
    out += step.content;
    i = hit + step.literal.size();
  }
  out.append(in.substr(i));
  return out;
}

std::string run_step(const Strip& step, std::string_view in) {
  std::size_t begin = 0, end = in.size();
  std::size_t length = 0;
  if (step.left)
    while (begin < end && is_space_at(in, begin, length)) begin += length;
  if (step.right) {
    // Back over white space from the end, one character at a time.
    while (end > begin) {
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(in[start]) & 0xC0) == 0x80) --start;
      if (!is_space_at(in, start, length) || start + length != end) break;
      end = start;
    }
  }
  return std::string(in.substr(begin, end - begin));
}

std::string run_step(const Nfkc&, std::string_view in) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::string(in);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(in.data(), static_cast<int32_t>(in.size())));
  icu::UnicodeString result = nfkc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(in);
  std::string out;
  result.toUTF8String(out);
  return out;
}

void run_step(const WhitespaceSplit&, std::vector<Word>& words) {
  std::vector<Word> out;
  for (auto& w : words) {
    std::string_view s = w.text;
    std::size_t i = 0, length = 0, start = std::string_view::npos;
    auto flush = [&](std::size_t end) {
      if (start != std::string_view::npos) out.push_back({std::string(s.substr(start, end - start)), w.at_start && start == 0});
      start = std::string_view::npos;
    };
    while (i < s.size()) {
      bool space = is_space_at(s, i, length);
      if (space)
        flush(i);
      else if (start == std::string_view::npos)
        start = i;
      i += length;
    }
    flush(s.size());
  }
  words = std::move(out);
}

void run_step(const Metaspace& step, std::vector<Word>& words) {
  std::vector<Word> out;
  const std::string& mark = step.replacement;
  for (auto& w : words) {
    if (w.text.empty()) continue;
    std::string s;
    s.reserve(w.text.size() + 8);
    for (char c : w.text) {
      if (c == ' ')
        s += mark;
      else
        s.push_back(c);
    }
    bool prepend = step.prepend == Metaspace::Prepend::always ||
                   (step.prepend == Metaspace::Prepend::first && w.at_start);
    if (prepend && !s.starts_with(mark)) s.insert(0, mark);
    if (!step.split || mark.empty()) {
      out.push_back({std::move(s), w.at_start});
      continue;
    }
    // Each replacement mark starts a new word and stays with it.
    std::size_t begin = 0;
    while (begin < s.size()) {
      std::size_t next = s.find(mark, begin + (s.compare(begin, mark.size(), mark) == 0 ? mark.size() : 0));
      if (next == std::string::npos) next = s.size();
      out.push_back({s.substr(begin, next - begin), w.at_start && begin == 0});
      begin = next;
    }
  }
  words = std::move(out);
}

// A byte trie over the vocabulary's pieces, for the common-prefix walk of
// the Viterbi search. Children of a node are contiguous and sorted by byte.
class PieceTrie {
 public:
  void build(const std::vector<std::string>& pieces) {
    std::vector<std::uint32_t> order;
    order.reserve(pieces.size());
    for (std::uint32_t i = 0; i < pieces.size(); ++i)
      if (!pieces[i].empty()) order.push_back(i);
    std::sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return pieces[a] < pieces[b]; });
    nodes_.clear();
    labels_.clear();
    children_.clear();
    nodes_.reserve(order.size() * 2);
    labels_.reserve(order.size() * 2);
    children_.reserve(order.size() * 2);
    add(pieces, order, 0, order.size(), 0);
    root_.fill(0);
    const Node& root = nodes_[0];
    for (std::uint32_t k = 0; k < root.count; ++k) root_[labels_[root.begin + k]] = children_[root.begin + k];
  }

  // 0 is the root and never anybody's child, so it doubles as "none".
  std::uint32_t child(std::uint32_t node, unsigned char byte) const {
    if (node == 0) return root_[byte];
    const Node& n = nodes_[node];
    const unsigned char* first = labels_.data() + n.begin;
    const unsigned char* last = first + n.count;
    const unsigned char* at = std::lower_bound(first, last, byte);
    if (at == last || *at != byte) return 0;
    return children_[n.begin + static_cast<std::uint32_t>(at - first)];
  }
  std::int32_t id(std::uint32_t node) const { return nodes_[node].id; }

  // The id of exactly this piece, or -1.
  std::int32_t find(std::string_view piece) const {
    std::uint32_t node = 0;
    for (char c : piece) {
      node = child(node, static_cast<unsigned char>(c));
      if (node == 0) return -1;
    }
    return piece.empty() ? -1 : nodes_[node].id;
  }

 private:
  struct Node {
    std::int32_t id = -1;
    std::uint32_t begin = 0;
    std::uint32_t count = 0;
  };

  std::uint32_t add(const std::vector<std::string>& pieces, const std::vector<std::uint32_t>& order, std::size_t lo,
                    std::size_t hi, std::size_t depth) {
    auto index = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back({});
    // Pieces ending here come first in byte order; a repeated piece keeps
    // its first id.
    std::int32_t id = -1;
    while (lo < hi && pieces[order[lo]].size() == depth) {
      if (id < 0 || static_cast<std::int32_t>(order[lo]) < id) id = static_cast<std::int32_t>(order[lo]);
      ++lo;
    }
    nodes_[index].id = id;
    // One child per distinct next byte: its slots first, then each subtree.
    auto begin = static_cast<std::uint32_t>(labels_.size());
    for (std::size_t i = lo; i < hi;) {
      char byte = pieces[order[i]][depth];
      labels_.push_back(static_cast<unsigned char>(byte));
      children_.push_back(0);
      while (i < hi && pieces[order[i]][depth] == byte) ++i;
    }
    nodes_[index].begin = begin;
    nodes_[index].count = static_cast<std::uint32_t>(labels_.size()) - begin;
    std::uint32_t slot = begin;
    for (std::size_t i = lo; i < hi; ++slot) {
      char byte = pieces[order[i]][depth];
      std::size_t j = i;
      while (j < hi && pieces[order[j]][depth] == byte) ++j;
      children_[slot] = add(pieces, order, i, j, depth + 1);
      i = j;
    }
    return index;
  }

  std::vector<Node> nodes_;
  std::vector<unsigned char> labels_;
  std::vector<std::uint32_t> children_;
  std::array<std::uint32_t, 256> root_{};
};

struct AddedToken {
  std::string content;
  std::int64_t id = 0;
  bool lstrip = false;
  bool rstrip = false;
};

// One entry of a post-processing template: special ids, or sequence A / B.
struct TemplateItem {
  enum class Kind { special, first, second } kind = Kind::special;
  TokenIds ids;
};

}  // namespace

struct Tokenizer::Model {
  std::vector<AddedToken> added;
  std::array<std::vector<std::uint32_t>, 256> added_by_first_byte;
  std::unordered_map<std::string, std::int64_t> added_ids;

  std::vector<NormalizerStep> normalizer;
  std::vector<PreTokenizerStep> pre_tokenizer;

  std::vector<std::string> pieces;
  std::vector<float> scores;
  std::int64_t unk_id = 0;
  float unk_score = 0;
  PieceTrie trie;

  std::vector<TemplateItem> single{{TemplateItem::Kind::first, {}}};
  std::vector<TemplateItem> pair{{TemplateItem::Kind::first, {}}, {TemplateItem::Kind::second, {}}};

  void encode_text(std::string_view text, bool at_start, TokenIds& out) const;
  void encode_metaspace(const Metaspace& step, std::string_view normalized, bool at_start, TokenIds& out) const;
  void encode_word(std::string_view word, TokenIds& out) const;
  TokenIds assemble(const std::vector<TemplateItem>& items, const TokenIds& a, const TokenIds* b) const;
};

namespace {

const json& need(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) throw Refused{std::string("필드 ") + key + "가 없습니다"};
  return j.at(key);
}

void read_normalizer(const json& j, std::vector<NormalizerStep>& out) {
  if (j.is_null()) return;
  std::string type = need(j, "type").get<std::string>();
  if (type == "Sequence") {
    for (const auto& step : need(j, "normalizers")) read_normalizer(step, out);
  } else if (type == "Precompiled") {
    const json& blob = need(j, "precompiled_charsmap");
    if (blob.is_null()) return;
    out.push_back(Precompiled{std::make_shared<const CharsMap>(base64_decode(blob.get<std::string>()))});
  } else if (type == "Replace") {
    Replace step;
    step.content = need(j, "content").get<std::string>();
    const json& pattern = need(j, "pattern");
    if (pattern.contains("String")) {
      step.literal = pattern.at("String").get<std::string>();
    } else if (pattern.contains("Regex")) {
      std::string regex = pattern.at("Regex").get<std::string>();
      std::smatch m;
      static const std::regex run(R"(^([ -~])(?:\{(\d+),\}|(\+))$)");
      if (std::regex_match(regex, m, run) && std::string("\\^$.|?*+()[]{}").find(m[1].str()[0]) == std::string::npos) {
        step.run_char = m[1].str()[0];
        step.run_min = m[3].matched ? 1 : std::stoul(m[2].str());
        if (step.run_min == 0) step.run_min = 1;
      } else {
        try {
          step.regex.emplace(regex, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
          throw Refused{"Replace의 정규식을 읽지 못했습니다"};
        }
      }
    } else {
      throw Refused{"Replace의 pattern을 읽지 못했습니다"};
    }
    out.push_back(std::move(step));
  } else if (type == "Strip") {
    out.push_back(Strip{j.value("strip_left", true), j.value("strip_right", true)});
  } else if (type == "NFKC") {
    out.push_back(Nfkc{});
  } else {
    throw Refused{"정규화 단계 " + type + "는 지원하지 않습니다"};
  }
}

void read_pre_tokenizer(const json& j, std::vector<PreTokenizerStep>& out) {
  if (j.is_null()) return;
  std::string type = need(j, "type").get<std::string>();
  if (type == "Sequence") {
    for (const auto& step : need(j, "pretokenizers")) read_pre_tokenizer(step, out);
  } else if (type == "WhitespaceSplit") {
    out.push_back(WhitespaceSplit{});
  } else if (type == "Metaspace") {
    Metaspace step;
    step.replacement = j.value("replacement", std::string("\u2581"));
    if (j.contains("prepend_scheme") && !j.at("prepend_scheme").is_null()) {
      std::string scheme = j.at("prepend_scheme").get<std::string>();
      if (scheme == "always")
        step.prepend = Metaspace::Prepend::always;
      else if (scheme == "first")
        step.prepend = Metaspace::Prepend::first;
      else if (scheme == "never")
        step.prepend = Metaspace::Prepend::never;
      else
        throw Refused{"Metaspace의 prepend_scheme " + scheme + "를 모릅니다"};
    } else {
      step.prepend = j.value("add_prefix_space", true) ? Metaspace::Prepend::always : Metaspace::Prepend::never;
    }
    step.split = j.value("split", true);
    out.push_back(std::move(step));
  } else {
    throw Refused{"사전 분할 단계 " + type + "는 지원하지 않습니다"};
  }
}

std::int64_t special_id(const json& entry) {
  // RobertaProcessing's ["</s>", 2]
  if (!entry.is_array() || entry.size() != 2) throw Refused{"특수 토큰을 읽지 못했습니다"};
  return entry.at(1).get<std::int64_t>();
}

std::vector<TemplateItem> read_template(const json& items, const json& specials) {
  std::vector<TemplateItem> out;
  for (const auto& item : items) {
    if (item.contains("SpecialToken")) {
      std::string name = need(item.at("SpecialToken"), "id").get<std::string>();
      const json& special = need(specials, name.c_str());
      out.push_back({TemplateItem::Kind::special, need(special, "ids").get<TokenIds>()});
    } else if (item.contains("Sequence")) {
      std::string which = need(item.at("Sequence"), "id").get<std::string>();
      if (which == "A")
        out.push_back({TemplateItem::Kind::first, {}});
      else if (which == "B")
        out.push_back({TemplateItem::Kind::second, {}});
      else
        throw Refused{"템플릿의 순서 " + which + "를 모릅니다"};
    } else {
      throw Refused{"템플릿 항목을 읽지 못했습니다"};
    }
  }
  return out;
}

void read_post_processor(const json& j, Tokenizer::Model& model) {
  if (j.is_null()) return;
  std::string type = need(j, "type").get<std::string>();
  using Kind = TemplateItem::Kind;
  if (type == "RobertaProcessing") {
    TokenIds cls{special_id(need(j, "cls"))}, sep{special_id(need(j, "sep"))};
    model.single = {{Kind::special, cls}, {Kind::first, {}}, {Kind::special, sep}};
    model.pair = {{Kind::special, cls}, {Kind::first, {}}, {Kind::special, sep}, {Kind::special, sep},
                  {Kind::second, {}},  {Kind::special, sep}};
  } else if (type == "TemplateProcessing") {
    const json& specials = need(j, "special_tokens");
    model.single = read_template(need(j, "single"), specials);
    model.pair = read_template(need(j, "pair"), specials);
  } else {
    throw Refused{"후처리 " + type + "는 지원하지 않습니다"};
  }
}

void read_model(json& j, Tokenizer::Model& model) {
  std::string type = need(j, "type").get<std::string>();
  if (type != "Unigram") throw Refused{"모델 " + type + "는 지원하지 않습니다"};
  if (j.value("byte_fallback", false)) throw Refused{"byte_fallback은 지원하지 않습니다"};
  if (!j.contains("vocab")) throw Refused{"필드 vocab가 없습니다"};
  json& vocab = j.at("vocab");
  if (!vocab.is_array() || vocab.empty()) throw Refused{"어휘가 비었습니다"};
  model.pieces.reserve(vocab.size());
  model.scores.reserve(vocab.size());
  float min_score = 0;
  for (auto& entry : vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string()) throw Refused{"어휘 항목을 읽지 못했습니다"};
    model.pieces.push_back(std::move(entry[0].get_ref<std::string&>()));
    auto score = static_cast<float>(entry[1].get<double>());
    model.scores.push_back(score);
    min_score = std::min(min_score, score);
  }
  const json& unk = need(j, "unk_id");
  if (!unk.is_number_integer()) throw Refused{"unk_id가 없습니다"};
  model.unk_id = unk.get<std::int64_t>();
  if (model.unk_id < 0 || static_cast<std::size_t>(model.unk_id) >= model.pieces.size())
    throw Refused{"unk_id가 어휘 밖에 있습니다"};
  // The score sentencepiece gives a character no piece covers.
  model.unk_score = min_score - 10.0f;
  model.trie.build(model.pieces);
}

void read_added(const json& j, Tokenizer::Model& model) {
  if (j.is_null()) return;
  for (const auto& entry : j) {
    AddedToken token{need(entry, "content").get<std::string>(), need(entry, "id").get<std::int64_t>(),
                     entry.value("lstrip", false), entry.value("rstrip", false)};
    if (token.content.empty()) continue;
    model.added_ids.emplace(token.content, token.id);
    model.added_by_first_byte[static_cast<unsigned char>(token.content[0])].push_back(
        static_cast<std::uint32_t>(model.added.size()));
    model.added.push_back(std::move(token));
  }
}

}  // namespace

void Tokenizer::Model::encode_word(std::string_view s, TokenIds& out) const {
  struct Best {
    float score = 0;
    std::int32_t start = -1;
    std::int64_t id = -1;
  };
  thread_local std::vector<Best> best;
  const std::size_t n = s.size();
  best.assign(n + 1, Best{});
  best[0].start = 0;
  auto offer = [&](std::size_t end, float score, std::size_t start, std::int64_t id) {
    Best& b = best[end];
    if (b.start < 0 || score > b.score) b = {score, static_cast<std::int32_t>(start), id};
  };
  for (std::size_t pos = 0; pos < n; ++pos) {
    if (best[pos].start < 0) continue;  // inside a character
    const float base = best[pos].score;
    std::size_t length = char_length(s, pos);
    if (length == 0) length = 1;
    bool single = false;
    std::uint32_t node = 0;
    for (std::size_t e = pos; e < n; ++e) {
      node = trie.child(node, static_cast<unsigned char>(s[e]));
      if (node == 0) break;
      std::int32_t id = trie.id(node);
      if (id < 0) continue;
      if (e + 1 - pos == length) single = true;
      offer(e + 1, base + scores[static_cast<std::size_t>(id)], pos, id);
    }
    if (!single) offer(pos + length, base + unk_score, pos, unk_id);
  }
  std::size_t first = out.size();
  for (std::size_t pos = n; pos > 0; pos = static_cast<std::size_t>(best[pos].start)) out.push_back(best[pos].id);
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  // A run of unknown characters is one unknown token.
  std::size_t kept = first;
  for (std::size_t i = first; i < out.size(); ++i) {
    if (out[i] == unk_id && kept > first && out[kept - 1] == unk_id) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

void Tokenizer::Model::encode_text(std::string_view raw, bool at_start, TokenIds& out) const {
  std::string normalized(raw);
  for (const auto& step : normalizer)
    normalized = std::visit([&](const auto& s) { return run_step(s, normalized); }, step);
  if (pre_tokenizer.size() == 1) {
    if (const auto* meta = std::get_if<Metaspace>(&pre_tokenizer.front())) {
      encode_metaspace(*meta, normalized, at_start, out);
      return;
    }
  }
  std::vector<Word> words{{std::move(normalized), at_start}};
  for (const auto& step : pre_tokenizer) std::visit([&](const auto& s) { run_step(s, words); }, step);
  for (const auto& w : words)
    if (!w.text.empty()) encode_word(w.text, out);
}

// The same words as run_step(Metaspace) gives, encoded from one buffer
// without a string per word.
void Tokenizer::Model::encode_metaspace(const Metaspace& step, std::string_view normalized, bool at_start,
                                        TokenIds& out) const {
  if (normalized.empty()) return;
  const std::string& mark = step.replacement;
  thread_local std::string s;
  s.clear();
  s.reserve(normalized.size() + normalized.size() / 4 + 8);
  bool prepend =
      step.prepend == Metaspace::Prepend::always || (step.prepend == Metaspace::Prepend::first && at_start);
  bool starts_with_mark = normalized.front() == ' ' || normalized.starts_with(mark);
  if (prepend && !starts_with_mark) s += mark;
  for (char c : normalized) {
    if (c == ' ')
      s += mark;
    else
      s.push_back(c);
  }
  std::string_view all = s;
  if (!step.split || mark.empty()) {
    encode_word(all, out);
    return;
  }
  std::size_t begin = 0;
  while (begin < all.size()) {
    std::size_t next = all.find(mark, begin + (all.compare(begin, mark.size(), mark) == 0 ? mark.size() : 0));
    if (next == std::string_view::npos) next = all.size();
    encode_word(all.substr(begin, next - begin), out);
    begin = next;
  }
}

TokenIds Tokenizer::Model::assemble(const std::vector<TemplateItem>& items, const TokenIds& a,
                                    const TokenIds* b) const {
  TokenIds out;
  out.reserve(a.size() + (b != nullptr ? b->size() : 0) + 8);
  for (const auto& item : items) {
    if (item.kind == TemplateItem::Kind::special)
      out.insert(out.end(), item.ids.begin(), item.ids.end());
    else if (item.kind == TemplateItem::Kind::first)
      out.insert(out.end(), a.begin(), a.end());
    else if (b != nullptr)
      out.insert(out.end(), b->begin(), b->end());
  }
  return out;
}

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(refused("파일을 열지 못했습니다"));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (!in && !in.eof()) return std::unexpected(refused("파일을 읽지 못했습니다"));
  return parse(buffer.str());
}

Result<Tokenizer> Tokenizer::parse(std::string_view text) {
  auto model = std::make_shared<Model>();
  try {
    json j = json::parse(text);
    if (!j.is_object()) throw Refused{"JSON 객체가 아닙니다"};
    read_added(j.value("added_tokens", json()), *model);
    read_normalizer(j.value("normalizer", json()), model->normalizer);
    read_pre_tokenizer(j.value("pre_tokenizer", json()), model->pre_tokenizer);
    read_post_processor(j.value("post_processor", json()), *model);
    if (!j.contains("model")) throw Refused{"필드 model이 없습니다"};
    read_model(j.at("model"), *model);
  } catch (const Refused& r) {
    return std::unexpected(refused(r.what));
  } catch (const json::exception& e) {
    return std::unexpected(refused(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(refused(e.what()));
  }
  return Tokenizer(std::move(model));
}

TokenIds Tokenizer::ids(std::string_view text) const {
  const Model& m = *model_;
  TokenIds out;
  // Added tokens are found in the raw text, leftmost and then longest;
  // the text between them is encoded on its own.
  std::size_t segment = 0, pos = 0;
  std::size_t length = 0;
  while (pos < text.size()) {
    const auto& candidates = m.added_by_first_byte[static_cast<unsigned char>(text[pos])];
    const AddedToken* match = nullptr;
    for (auto index : candidates) {
      const AddedToken& t = m.added[index];
      if (text.compare(pos, t.content.size(), t.content) == 0 && (match == nullptr || t.content.size() > match->content.size()))
        match = &t;
    }
    if (match == nullptr) {
      ++pos;
      continue;
    }
    std::size_t before = pos, after = pos + match->content.size();
    if (match->lstrip) {
      // Back over white space, one character at a time.
      while (before > segment) {
        std::size_t start = before - 1;
        while (start > segment && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_space_at(text, start, length)) break;
        before = start;
      }
    }
    if (match->rstrip)
      while (after < text.size() && is_space_at(text, after, length)) after += length;
    if (before > segment) m.encode_text(text.substr(segment, before - segment), segment == 0, out);
    out.push_back(match->id);
    segment = pos = after;
  }
  if (segment < text.size()) m.encode_text(text.substr(segment), segment == 0, out);
  return out;
}

std::size_t Tokenizer::single_extra() const {
  std::size_t n = 0;
  for (const auto& item : model_->single)
    if (item.kind == TemplateItem::Kind::special) n += item.ids.size();
  return n;
}

std::size_t Tokenizer::pair_extra() const {
  std::size_t n = 0;
  for (const auto& item : model_->pair)
    if (item.kind == TemplateItem::Kind::special) n += item.ids.size();
  return n;
}

Result<std::vector<TokenIds>> Tokenizer::windows(std::string_view text, std::size_t max_tokens) const {
  std::size_t extra = single_extra();
  if (max_tokens <= extra) return std::unexpected(refused("창이 특수 토큰보다 작습니다"));
  std::size_t room = max_tokens - extra;
  TokenIds all = ids(text);
  std::vector<TokenIds> out;
  if (all.empty()) {
    out.push_back(model_->assemble(model_->single, all, nullptr));
    return out;
  }
  for (std::size_t begin = 0; begin < all.size(); begin += room) {
    TokenIds part(all.begin() + static_cast<std::ptrdiff_t>(begin),
                  all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), begin + room)));
    out.push_back(model_->assemble(model_->single, part, nullptr));
  }
  return out;
}

Result<TokenIds> Tokenizer::pair(std::string_view first, std::string_view second, std::size_t max_tokens) const {
  TokenIds a = ids(first);
  TokenIds b = ids(second);
  std::size_t fixed = a.size() + pair_extra();
  if (fixed + b.size() > max_tokens) {
    if (fixed >= max_tokens) return std::unexpected(refused("첫 문장이 길어 둘째 문장을 넣을 자리가 없습니다"));
    b.resize(max_tokens - fixed);
  }
  return model_->assemble(model_->pair, a, &b);
}

std::optional<std::int64_t> Tokenizer::token_id(std::string_view token) const {
  if (auto it = model_->added_ids.find(std::string(token)); it != model_->added_ids.end()) return it->second;
  if (std::int32_t id = model_->trie.find(token); id >= 0) return id;
  return std::nullopt;
}

}  // namespace knowledge_core::embedding
