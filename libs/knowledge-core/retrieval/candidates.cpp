#include "retrieval/candidates.h"

#include <algorithm>
#include <compare>

#include "text/json.h"
#include "text/unicode.h"

namespace knowledge_core::retrieval {

namespace {

constexpr std::size_t kEvidence = 3;
constexpr std::size_t kMatches = 64;
constexpr std::size_t kWindow = 160;
constexpr std::size_t kLead = 40;

template <class T>
sql::Expected<T> fail(const sql::Error& e) {
  return std::unexpected(e);
}



char32_t first_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  std::string s;
  text::append_lowercase(s, c);
  std::size_t i = 0;
  return s.empty() ? c : text::next_code_point(s, i);
}


bool sentence_end(char32_t c) {
  return c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

}  // namespace

std::vector<std::string> heading_path(std::string_view json_text) { return json::string_list(json_text); }

sql::Expected<std::optional<ChunkMatch>> read_chunk(indexing::IndexReader index, std::int64_t chunk) {
  auto place = index.chunk_place(chunk);
  if (!place) return fail<std::optional<ChunkMatch>>(place.error());
  if (!*place) return std::optional<ChunkMatch>();
  ChunkMatch m;
  m.ordinal = (*place)->ordinal;
  m.heading_path = heading_path((*place)->heading_path);
  m.line_start = (*place)->line_start;
  m.line_end = (*place)->line_end;
  m.byte_start = (*place)->byte_start;
  m.byte_end = (*place)->byte_end;
  return std::optional<ChunkMatch>(std::move(m));
}

sql::Expected<Candidate> candidate(indexing::IndexReader index, const QueryPlan& plan, std::int64_t note, const NoteRow& row,
                                   const Scored& scored, bool with_matches) {
  std::vector<std::pair<std::int64_t, double>> list(scored.chunks.begin(), scored.chunks.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    auto c = std::strong_order(a.second, b.second);
    return c != 0 ? c < 0 : a.first < b.first;
  });
  if (auto m = scored.vector_chunk) {
    if (list.empty()) {
      list.emplace_back(*m, 0.0);
    } else if (list.front().first != *m) {
      std::erase_if(list, [&](const auto& e) { return e.first == *m; });
      list.insert(list.begin() + std::min<std::size_t>(1, list.size()), {*m, 0.0});
    }
  }

  Candidate c;
  c.path = row.path;
  c.document_id = row.document_id;
  c.revision = row.revision;
  c.hash = row.hash;
  c.title = row.title;
  c.exact = scored.tier < 2;
  c.phrase = scored.phrase;
  c.keyword = scored.keyword;
  c.semantic = scored.semantic;

  for (const auto& [chunk, _] : list) {
    if (!with_matches || c.matches.size() >= kMatches) break;
    bool is_vector = scored.vector_chunk && *scored.vector_chunk == chunk;
    if (!std::binary_search(scored.content_chunks.begin(), scored.content_chunks.end(), chunk) && !is_vector)
      continue;
    auto m = read_chunk(index, chunk);
    if (!m) return fail<Candidate>(m.error());
    if (!*m) continue;
    (*m)->semantic = is_vector;
    c.matches.push_back(std::move(**m));
  }

  std::vector<std::int64_t> evidence;
  for (std::size_t i = 0; i < list.size() && i < kEvidence; ++i) evidence.push_back(list[i].first);
  if (evidence.empty()) {
    auto first = index.first_chunk(note);
    if (!first) return fail<Candidate>(first.error());
    if (*first) evidence.push_back(**first);
  }
  for (auto chunk : evidence) {
    auto m = read_chunk(index, chunk);
    if (!m) return fail<Candidate>(m.error());
    if (!*m) continue;
    auto body = index.chunk_body(chunk);
    if (!body) return fail<Candidate>(body.error());
    EvidenceRef e;
    e.chunk_id = row.revision + ":" + std::to_string((*m)->ordinal);
    e.heading_path = std::move((*m)->heading_path);
    e.line_start = (*m)->line_start;
    e.line_end = (*m)->line_end;
    e.byte_start = (*m)->byte_start;
    e.byte_end = (*m)->byte_end;
    e.segments = excerpt(*body, plan.highlights);
    for (const auto& s : e.segments) e.excerpt += s.text;
    c.evidence.push_back(std::move(e));
  }
  return c;
}

sql::Expected<std::vector<Offered>> offer(indexing::IndexReader index, const QueryPlan& plan, const Ranked& ranked,
                                          std::size_t limit, const SourceCheck& check, bool with_matches) {
  std::vector<Offered> out;
  for (const auto& [note, scored] : ranked) {
    if (out.size() >= limit) break;
    auto row = index.note(note);
    if (!row) return fail<std::vector<Offered>>(row.error());
    if (!*row) continue;
    const NoteRow& r = **row;
    auto state = check(r.path, r.hash);
    if (!state) continue;
    auto c = candidate(index, plan, note, r, scored, with_matches);
    if (!c) return fail<std::vector<Offered>>(c.error());
    out.push_back(Offered{std::move(*c), std::move(*state)});
  }
  return out;
}

sql::Expected<std::vector<Offered>> rank_filtered(indexing::IndexReader index, const QueryPlan& plan, std::size_t limit,
                                                  const std::optional<std::string>& scope, const SourceCheck& check,
                                                  bool with_matches) {
  auto snapshot = index.snapshot();
  if (!snapshot) return fail<std::vector<Offered>>(snapshot.error());
  auto first = order_settled(index, plan, scope, with_matches, limit);
  if (!first) return fail<std::vector<Offered>>(first.error());
  auto& [ranked, settled] = *first;
  if (settled >= ranked.size()) return offer(index, plan, ranked, limit, check, with_matches);
  ranked.resize(settled);
  auto out = offer(index, plan, ranked, limit, check, with_matches);
  if (!out || out->size() >= limit) return out;
  // The source check dropped settled notes: the rest as order() ranks it.
  auto full = order(index, plan, scope, with_matches);
  if (!full) return fail<std::vector<Offered>>(full.error());
  Ranked rest(full->begin() + static_cast<std::ptrdiff_t>(settled), full->end());
  auto more = offer(index, plan, rest, limit - out->size(), check, with_matches);
  if (!more) return more;
  for (auto& o : *more) out->push_back(std::move(o));
  return out;  // the snapshot rolls back on the way out
}

std::vector<ExcerptSegment> excerpt(std::string_view text_in, const std::vector<std::string>& keys) {
  std::u32string chars;
  chars.reserve(text_in.size());
  bool in_space = true;  // leading white space is dropped
  for (std::size_t i = 0; i < text_in.size();) {
    char32_t c = text::next_code_point(text_in, i);
    if (text::is_white_space(c)) {
      if (!in_space) chars.push_back(' ');
      in_space = true;
    } else {
      chars.push_back(c);
      in_space = false;
    }
  }
  const std::size_t n = chars.size();
  if (n == 0) return {};
  std::u32string lower(n, 0);
  for (std::size_t i = 0; i < n; ++i) lower[i] = first_lower(chars[i]);

  std::vector<bool> marks(n, false);
  std::optional<std::size_t> first;
  for (const auto& key_text : keys) {
    std::u32string key = text::to_utf32(key_text);
    if (key.empty() || key.size() > n) continue;
    for (std::size_t j = 0; j + key.size() <= n; ++j) {
      if (std::u32string_view(lower).substr(j, key.size()) != key) continue;
      std::fill(marks.begin() + j, marks.begin() + j + key.size(), true);
      if (!first || j < *first) first = j;
    }
  }
  std::size_t start = first ? (*first > kLead ? *first - kLead : 0) : 0;
  std::size_t end = std::min(n, start + kWindow);

  std::vector<ExcerptSegment> out;
  if (start > 0) out.push_back(ExcerptSegment{"…", false});
  std::size_t i = start;
  while (i < end) {
    std::size_t j = i;
    while (j < end && marks[j] == marks[i]) ++j;
    out.push_back(ExcerptSegment{text::to_utf8(std::u32string_view(chars).substr(i, j - i)), marks[i]});
    i = j;
  }
  if (end < n) out.push_back(ExcerptSegment{"…", false});
  return out;
}

namespace sentence {

std::optional<std::string> clean(std::string_view piece) {
  std::string out;
  bool any_alnum = false;
  std::size_t chars = 0;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < piece.size()) {
    std::size_t at = i;
    char32_t c = text::next_code_point(piece, i);
    if (text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      ++chars;
      pending_space = false;
    }
    out.append(piece.substr(at, i - at));
    ++chars;
    if (text::is_alphanumeric(c)) any_alnum = true;
  }
  if (chars <= 7 || !any_alnum) return std::nullopt;
  return out;
}

}  // namespace sentence

std::vector<std::string> sentences(std::string_view text_in, std::size_t limit) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text_in.size() && out.size() < limit) {
    std::size_t nl = text_in.find('\n', pos);
    std::string_view line = text_in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t piece_start = 0;
    for (std::size_t i = 0; i < line.size();) {
      char32_t c = text::next_code_point(line, i);
      if (!sentence_end(c)) continue;
      bool at_end = i == line.size();
      bool before_space = false;
      if (!at_end) {
        std::size_t k = i;
        before_space = text::is_white_space(text::next_code_point(line, k));
      }
      if (!at_end && !before_space) continue;
      if (auto s = sentence::clean(line.substr(piece_start, i - piece_start))) out.push_back(std::move(*s));
      piece_start = i;
    }
    if (auto s = sentence::clean(line.substr(piece_start))) out.push_back(std::move(*s));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace knowledge_core::retrieval
