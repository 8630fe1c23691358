#include "indexing/analyzer.h"

#include <memory>
#include <mutex>

#include "indexing/segmenter.h"
#include "text/unicode.h"

namespace knowledge_core::indexing {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Scripts with no case at all: a token made of them is its own lower case,
// which spares the common Korean token the round trip through ICU.
bool caseless(char32_t c) {
  return (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF);
}

// The full lower case of a whole token, so context rules such as the final
// sigma see the token's own letters.
void lower_token(std::string_view s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    std::size_t next = i;
    if (!caseless(text::next_code_point(s, next))) {
      out = text::lowercase(s);
      return;
    }
    out.append(s.substr(i, next - i));
    i = next;
  }
}

bool has_alphanumeric(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z')) return true;
      ++i;
      continue;
    }
    char32_t c = text::next_code_point(s, i);
    if ((c >= 0xAC00 && c <= 0xD7A3) || text::is_alphanumeric(c)) return true;
  }
  return false;
}

enum class Keep { drop, plain, content };

bool content_tag(std::string_view tag) {
  if (tag.size() < 2) return false;
  if (tag.starts_with("NN")) return tag.size() == 2 || tag[2] != 'B';
  if (tag == "NR") return true;
  return tag.size() >= 3 && tag.starts_with("UNK");
}

Keep keep_by_tag(std::string_view tag, bool has_features) {
  if (!has_features || tag.empty()) return Keep::plain;
  if (tag == "SL" || tag == "SH" || tag == "SN") return Keep::content;
  switch (tag.front()) {
    case 'E':  // endings
    case 'J':  // particles
    case 'S':  // symbols
    case 'X':  // affixes and roots
      return Keep::drop;
    default:
      return content_tag(tag) ? Keep::content : Keep::plain;
  }
}

struct Features {
  bool any = false;
  std::string_view tag;         // field 1
  bool has_expression = false;  // at least 8 fields
  std::string_view expression;  // field 8
};

// One pass over the bytes: this runs for every token, and the fields are
// short enough that searching for each comma costs more than walking them.
Features read_features(std::string_view f) {
  Features out;
  if (f.empty()) return out;
  out.any = true;
  std::size_t commas = 0, expression_start = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != ',') continue;
    if (commas == 0) out.tag = f.substr(0, i);
    ++commas;
    if (commas == 7) {
      expression_start = i + 1;
    } else if (commas == 8) {
      out.has_expression = true;
      out.expression = f.substr(expression_start, i - expression_start);
      return out;
    }
  }
  if (commas == 0) out.tag = f;
  if (commas == 7) {
    out.has_expression = true;
    out.expression = f.substr(expression_start);
  }
  return out;
}

// Sessions outlive the calls that use them: a fresh lattice pays again for
// its memory (page faults, mostly), which costs more than parsing a short
// chunk. One session serves one call at a time, so threads never share one.
class SessionPool {
 public:
  std::unique_ptr<Segmenter::Session> take(const Segmenter& segmenter) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto session = std::move(idle_.back());
        idle_.pop_back();
        return session;
      }
    }
    return std::make_unique<Segmenter::Session>(segmenter);
  }

  void give_back(std::unique_ptr<Segmenter::Session> session) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(session));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Segmenter::Session>> idle_;
};

class PooledSession {
 public:
  explicit PooledSession(const Segmenter& segmenter) : session_(pool().take(segmenter)) {}
  ~PooledSession() { pool().give_back(std::move(session_)); }
  PooledSession(const PooledSession&) = delete;
  PooledSession& operator=(const PooledSession&) = delete;

  Segmenter::Session& operator*() { return *session_; }

 private:
  // Built after the shared segmenter, so destroyed before it.
  static SessionPool& pool() {
    static SessionPool sessions;
    return sessions;
  }

  std::unique_ptr<Segmenter::Session> session_;
};

// Walks the morphemes of `text`, handing each lower-cased surface and its
// content flag to `sink`. The views handed over live until the next call.
template <class Sink>
void each_morpheme(std::string_view text, Sink&& sink) {
  const Segmenter* segmenter = Segmenter::shared();
  if (segmenter == nullptr || text.empty()) return;
  std::string normalized;
  if (!text::is_nfc(text)) {
    normalized = text::nfc(text);
    text = normalized;
  }

  PooledSession pooled(*segmenter);
  Segmenter::Session& session = *pooled;
  std::vector<Segmenter::Token> tokens;
  std::string lowered;
  auto emit = [&](std::string_view surface, Keep keep) {
    if (keep == Keep::drop) return;
    lower_token(surface, lowered);
    if (has_alphanumeric(lowered)) sink(std::string_view(lowered), keep == Keep::content);
  };

  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || !session.segment(line, tokens)) continue;

    for (const Segmenter::Token& token : tokens) {
      Features features = read_features(token.features);
      if (features.has_expression && features.expression.find('/') != std::string_view::npos) {
        // A compound or inflected form: its parts stand in for it.
        std::string_view rest = features.expression;
        for (;;) {
          std::size_t plus = rest.find('+');
          std::string_view part = rest.substr(0, plus);
          if (std::size_t slash = part.find('/'); slash != std::string_view::npos) {
            std::string_view tag = part.substr(slash + 1);
            tag = tag.substr(0, tag.find('/'));
            emit(part.substr(0, slash), keep_by_tag(tag, true));
          }
          if (plus == std::string_view::npos) break;
          rest.remove_prefix(plus + 1);
        }
        continue;
      }
      emit(token.surface, keep_by_tag(features.tag, features.any));
    }
  }
}

}  // namespace

std::vector<Morpheme> analyze(std::string_view text) {
  std::vector<Morpheme> out;
  each_morpheme(text, [&](std::string_view surface, bool content) { out.push_back({std::string(surface), content}); });
  return out;
}

std::string lexical(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_morpheme(text, [&](std::string_view surface, bool) {
    if (!out.empty()) out += ' ';
    out.append(surface);
  });
  return out;
}

std::vector<std::string> morphemes(std::string_view text) {
  std::vector<std::string> out;
  each_morpheme(text, [&](std::string_view surface, bool) { out.emplace_back(surface); });
  return out;
}

std::string verbatim(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text::is_nfc(text) ? std::string(text) : text::nfc(text);
}

std::string identity(std::string_view text) {
  std::string normalized;
  if (!text::is_nfc(text)) {
    normalized = text::nfc(text);
    text = normalized;
  }
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = text::next_code_point(text, i);
    if (c == '-' || c == '_' || text::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    text::append_lowercase(out, c);
  }
  return out;
}

namespace {

bool term_symbol(char c) {
  switch (c) {
    case '+': case '#': case '@': case '/': case '.': case '_': case '-': case ':':
      return true;
    default:
      return false;
  }
}

bool ascii_alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void end_run(std::string_view run, std::vector<std::string>& out) {
  constexpr std::string_view leading = ":-/#+_", trailing = "-./:@_";
  std::size_t first = run.find_first_not_of(leading);
  if (first == std::string_view::npos) return;
  run.remove_prefix(first);
  std::size_t last = run.find_last_not_of(trailing);
  if (last == std::string_view::npos) return;
  run = run.substr(0, last + 1);
  bool letter_or_digit = false, symbol = false;
  for (char c : run) {
    letter_or_digit = letter_or_digit || ascii_alphanumeric(c);
    symbol = symbol || term_symbol(c);
  }
  if (!letter_or_digit || !symbol) return;

  out.emplace_back(run);
  std::size_t pieces_at = out.size();
  for (std::size_t start = 0; start <= run.size();) {
    std::size_t cut = run.find_first_of("/:", start);
    if (cut == std::string_view::npos) cut = run.size();
    if (cut > start) out.emplace_back(run.substr(start, cut - start));
    start = cut + 1;
  }
  // One piece is the term itself again.
  if (out.size() - pieces_at < 2) out.resize(pieces_at);
}

}  // namespace

std::vector<std::string> technical(std::string_view text) {
  std::vector<std::string> out;
  std::string run;
  for (char c : text) {
    if (ascii_alphanumeric(c) || term_symbol(c)) {
      run += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    } else if (!run.empty()) {
      end_run(run, out);
      run.clear();
    }
  }
  if (!run.empty()) end_run(run, out);
  return out;
}

}  // namespace knowledge_core::indexing
