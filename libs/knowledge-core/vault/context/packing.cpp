#include "vault/context/packing.h"

#include <algorithm>

#include "text/budget.h"
#include "text/markdown.h"
#include "text/unicode.h"
#include "vault/context/render.h"

namespace knowledge_core::context {

namespace {

constexpr std::size_t kExcerptChars = 80;
constexpr std::size_t kOutlineEntries = 20;
constexpr std::size_t kOutlineBefore = 10;
constexpr std::size_t kShortNoteChars = 3001;

bool contains(const ContextPart& outer, const ContextPart& inner) {
  return inner.byte_start >= outer.byte_start && inner.byte_end <= outer.byte_end;
}

bool same_range(const ContextPart& a, std::uint32_t start, std::uint32_t end) {
  return a.byte_start == start && a.byte_end == end;
}

bool begins_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool blank(std::string_view line) { return text::trim_white(line).empty(); }

std::string collapsed(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = text::next_code_point(s, i);
    if (text::is_white_space(c)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string shortened(std::string s) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < kExcerptChars) {
    text::next_code_point(s, i);
    ++n;
  }
  if (i >= s.size()) return s;
  s.resize(i);
  return s + "\u2026";
}

std::vector<ContextPart> merged(std::string_view text, const LineIndex& lines, std::vector<ContextPart> pieces) {
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const ContextPart& a, const ContextPart& b) { return a.byte_start < b.byte_start; });
  std::vector<ContextPart> out;
  for (auto& p : pieces) {
    if (!out.empty() && p.byte_start < out.back().byte_end) {
      ContextPart& last = out.back();
      std::uint32_t end = std::max(last.byte_end, p.byte_end);
      last = source_part(text, lines, last.byte_start, end, std::move(last.heading_path), true);
    } else {
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<OutlineEntry> outline_beside(const Candidate& c, const std::vector<ContextPart>& shown) {
  std::vector<OutlineEntry> entries;
  for (const auto& s : c.layout.outline_sections) {
    if (s.heading_path.empty()) continue;
    bool in_view = std::any_of(shown.begin(), shown.end(), [&](const ContextPart& p) {
      return s.byte_start >= p.byte_start && s.byte_end <= p.byte_end;
    });
    if (!in_view) entries.push_back(OutlineEntry{s.heading_path, s.line_start, s.line_end});
  }
  if (entries.size() <= kOutlineEntries) return entries;
  // Keep the entries around the focus: from ten before it, twenty at most.
  std::uint32_t focus = c.layout.focus_line.value_or(1);
  auto before = static_cast<std::size_t>(std::count_if(
      entries.begin(), entries.end(), [&](const OutlineEntry& e) { return e.line_start < focus; }));
  std::size_t from = before > kOutlineBefore ? before - kOutlineBefore : 0;
  std::size_t to = std::min(from + kOutlineEntries, entries.size());
  return {entries.begin() + static_cast<std::ptrdiff_t>(from), entries.begin() + static_cast<std::ptrdiff_t>(to)};
}

class Packing {
 public:
  Packing(const std::vector<Candidate>& candidates, std::uint32_t budget, const std::vector<OmittedNote>& cards)
      : candidates_(candidates), budget_(budget), cards_(cards), slots_(candidates.size()) {
    for (const auto& c : candidates)
      budget_cards_.push_back(card(c.hit, OmitReason::budget, c.judge_score, c.date, matched_end(c.layout, c.hit)));
  }

  const std::optional<ContextNote>& slot(std::size_t i) const { return slots_[i]; }

  std::size_t placed() const {
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s.has_value(); }));
  }

  // 30 for the status line, the notes, and the lists of every card as they
  // would be shown: in full, or as the one summary line when that is lighter.
  std::uint64_t total() const {
    std::uint64_t sum = kStatusLineTokens;
    std::vector<OmittedNote> listed = cards_;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i]) {
        sum += slots_[i]->tokens;
      } else {
        listed.push_back(budget_cards_[i]);
      }
    }
    if (!listed.empty())
      sum += std::min(text::tokens(text::weigh(render_lists(listed))), text::tokens(text::weigh(summary_line(listed.size()))));
    return sum;
  }

  // Shows candidate i with these pieces when the answer still fits.
  bool attempt(std::size_t i, std::vector<ContextPart> pieces) {
    // A piece heavier than the whole budget can never fit; it is refused
    // before a note of megabytes is assembled and rendered for nothing.
    for (const auto& p : pieces)
      if (static_cast<double>(p.content.size()) * 1.2 > budget_ && text::tokens(text::weigh(p.content)) > budget_)
        return false;
    std::optional<ContextNote> before = std::move(slots_[i]);
    slots_[i] = assembled(candidates_[i], std::move(pieces));
    if (total() <= budget_) return true;
    slots_[i] = std::move(before);
    return false;
  }

  // The note's shown pieces with one more.
  std::vector<ContextPart> plus(std::size_t i, const ContextPart& extra) const {
    std::vector<ContextPart> pieces = slots_[i]->parts;
    pieces.push_back(extra);
    return pieces;
  }

  bool shows(std::size_t i, const ContextPart& piece) const {
    const auto& parts = slots_[i]->parts;
    return std::any_of(parts.begin(), parts.end(), [&](const ContextPart& p) { return contains(p, piece); });
  }

  std::optional<ContextPart> window(std::size_t i, std::uint32_t share) const;

  Packed result(const std::vector<bool>& tried) {
    Packed out;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i]) {
        out.notes.push_back(std::move(*slots_[i]));
      } else {
        OmittedNote c = std::move(budget_cards_[i]);
        if (!tried[i]) c.reason = OmitReason::limit;
        out.omitted.push_back(std::move(c));
      }
    }
    return out;
  }

  std::uint32_t budget() const { return budget_; }

 private:
  const std::vector<Candidate>& candidates_;
  std::uint32_t budget_;
  const std::vector<OmittedNote>& cards_;
  std::vector<std::optional<ContextNote>> slots_;
  std::vector<OmittedNote> budget_cards_;
};

// The stretch around the note's focus that `share` more tokens can show,
// inside the matched section that holds the focus (or the note).
std::optional<ContextPart> Packing::window(std::size_t i, std::uint32_t share) const {
  const Candidate& c = candidates_[i];
  const Layout& layout = c.layout;
  const std::string_view text = c.note.content;
  const std::uint32_t anchor = layout.focus_byte.value_or(0);

  const ContextPart* container = &layout.whole;
  if (layout.section_parts)
    for (const auto& s : *layout.section_parts)
      if (s.byte_start <= anchor && anchor < s.byte_end) {
        container = &s;
        break;
      }
  if (anchor < container->byte_start || anchor > container->byte_end) return std::nullopt;

  double allowance = share;
  for (const auto& p : slots_[i]->parts)
    if (p.byte_start <= anchor && anchor < p.byte_end) allowance += text::tokens(text::weigh(p.content));
  const auto allowed = static_cast<std::uint32_t>(std::min(allowance, 4294967295.0));

  std::uint32_t start = anchor, end = anchor;
  if (anchor == 0 || text[anchor - 1] == '\n') {
    std::string_view box = text.substr(container->byte_start, container->byte_end - container->byte_start);
    const std::uint32_t box_lines = container->line_end - container->line_start + 1;
    // Line starts of the container up to the anchor's line.
    std::vector<std::uint32_t> line_starts{0};
    const std::uint32_t rel = anchor - container->byte_start;
    for (std::size_t at = box.find('\n'); at != std::string_view::npos && at < rel && line_starts.size() < box_lines;
         at = box.find('\n', at + 1))
      line_starts.push_back(static_cast<std::uint32_t>(at + 1));
    const std::size_t k = line_starts.size() - 1;
    const std::uint32_t off = line_starts[k];
    std::string_view w = text::cut_at_block(box.substr(off), allowed);
    start = container->byte_start + off;
    end = start + static_cast<std::uint32_t>(w.size());
    if (k > 0 && !w.empty() && off + w.size() == box.size()) {
      auto line = [&](std::size_t j) { return box.substr(line_starts[j], line_starts[j + 1] - line_starts[j]); };
      std::vector<bool> fenced_before(k, false);
      indexing::markdown::Fence fence;
      for (std::size_t j = 0; j < k; ++j) {
        fenced_before[j] = fence.open();
        fence = indexing::markdown::fence_after(fence, line(j));
      }
      const double room = allowed - text::weigh(w);
      double sum = 0;
      std::optional<std::size_t> paragraph, possible;
      for (std::size_t j = k; j-- > 0;) {
        sum += text::weigh(line(j));
        if (sum > room) break;
        if (fenced_before[j] || blank(line(j))) continue;
        possible = j;
        if (j == 0 || blank(line(j - 1))) paragraph = j;
      }
      std::size_t first = paragraph ? *paragraph : possible ? *possible : k;
      start = container->byte_start + line_starts[first];
      end = container->byte_end;
    }
  } else {
    std::string_view w = text::cut_at_block(text.substr(anchor, container->byte_end - anchor), allowed);
    end = anchor + static_cast<std::uint32_t>(w.size());
  }
  if (start == end) return std::nullopt;
  return source_part(text, layout.lines, start, end, container->heading_path, true);
}

}  // namespace

OmittedNote card(const SearchHit& hit, OmitReason reason, std::optional<float> score, std::optional<std::string> date,
                 std::optional<std::uint32_t> line_end) {
  OmittedNote c;
  c.document_id = hit.document_id;
  c.relative_path = hit.relative_path;
  c.title = hit.title;
  c.size = hit.size;
  c.reason = reason;
  c.match_kinds = hit.match_kinds;
  c.judge_score = score;
  c.date = std::move(date);
  c.line_end = line_end;
  if (!hit.evidence.empty()) {
    c.line_start = hit.evidence.front().line_start;
    c.excerpt = shortened(collapsed(hit.evidence.front().excerpt));
  }
  return c;
}

std::optional<std::uint32_t> matched_end(const Layout& layout, const SearchHit& hit) {
  if (hit.evidence.empty()) return std::nullopt;
  const EvidenceRef& e = hit.evidence.front();
  if (!layout.section_parts || layout.section_parts->empty()) return e.line_end;
  auto related = [&](const ContextPart& s) {
    return (s.line_start <= e.line_start && e.line_start <= s.line_end) ||
           (!e.heading_path.empty() && begins_with(s.heading_path, e.heading_path));
  };
  std::optional<std::uint32_t> end;
  for (const auto& s : *layout.section_parts)
    if (related(s)) end = std::max(end.value_or(0), s.line_end);
  return end ? end : std::optional<std::uint32_t>(e.line_end);
}

ContextNote assembled(const Candidate& candidate, std::vector<ContextPart> pieces) {
  const Layout& layout = candidate.layout;
  const std::string_view text = candidate.note.content;
  ContextNote note;
  note.parts = merged(text, layout.lines, std::move(pieces));

  const bool whole = note.parts.size() == 1 && same_range(note.parts[0], 0, static_cast<std::uint32_t>(text.size()));
  if (whole) {
    note.representation = Representation::whole;
    note.parts[0].heading_path.clear();
    note.parts[0].cut = false;
  } else {
    for (auto& p : note.parts) {
      bool section = std::any_of(layout.outline_sections.begin(), layout.outline_sections.end(),
                                 [&](const auto& s) { return p.byte_start == s.byte_start && p.byte_end == s.byte_end; });
      if (!section && layout.section_parts)
        section = std::any_of(layout.section_parts->begin(), layout.section_parts->end(),
                              [&](const ContextPart& s) { return same_range(p, s.byte_start, s.byte_end); });
      p.cut = !section;
    }
    note.outline = outline_beside(candidate, note.parts);
    bool any_cut = std::any_of(note.parts.begin(), note.parts.end(), [](const ContextPart& p) { return p.cut; });
    if (!any_cut) {
      note.representation = Representation::sections;
    } else {
      std::uint32_t anchor = layout.focus_byte.value_or(note.parts.empty() ? 0 : note.parts.front().byte_start);
      bool at_section = std::any_of(layout.outline_sections.begin(), layout.outline_sections.end(),
                                    [&](const auto& s) { return s.byte_start == anchor; });
      note.representation = at_section ? Representation::head : Representation::window;
    }
  }

  note.document_id = candidate.note.document_id;
  note.relative_path = candidate.note.relative_path;
  note.revision = candidate.note.revision;
  note.title = candidate.hit.title;
  note.match_kinds = candidate.hit.match_kinds;
  note.source_state = candidate.hit.source_state;
  note.size = SourceSize{layout.whole.line_end, static_cast<std::uint32_t>(layout.chars),
                         static_cast<std::uint32_t>(text.size())};
  note.date = candidate.date;
  if (candidate.date) note.date_source = candidate.date_source;
  note.judge_score = candidate.judge_score;
  note.tokens = text::tokens(text::weigh(note.render()));
  return note;
}

Packed pack(const std::vector<Candidate>& candidates, std::uint32_t limit, std::uint32_t budget,
            const std::vector<OmittedNote>& cards) {
  Packing p(candidates, budget, cards);
  const std::size_t n = candidates.size();
  std::vector<bool> tried(n, false);
  auto placed = [&](std::size_t i) { return p.slot(i).has_value(); };
  auto whole_of = [&](std::size_t i) { return std::vector<ContextPart>{candidates[i].layout.whole}; };

  // 1. The best piece of each note, until the limit holds notes.
  for (std::size_t i = 0; i < n && p.placed() < limit; ++i) {
    tried[i] = true;
    p.attempt(i, {candidates[i].layout.parts.front()});
  }

  // 2. The judge's further good passages.
  std::size_t judged_pieces = 0;
  for (const auto& c : candidates)
    if (c.judge_score) judged_pieces = std::max(judged_pieces, c.layout.parts.size());
  for (std::size_t k = 1; k < judged_pieces; ++k)
    for (std::size_t i = 0; i < n; ++i) {
      const auto& parts = candidates[i].layout.parts;
      if (!candidates[i].judge_score || !placed(i) || parts.size() <= k || p.shows(i, parts[k])) continue;
      p.attempt(i, p.plus(i, parts[k]));
    }

  // 3. Short notes whole.
  for (std::size_t i = 0; i < n; ++i)
    if (placed(i) && candidates[i].layout.chars < kShortNoteChars) p.attempt(i, whole_of(i));

  // 4. The sections the pieces fall in, else the pieces themselves.
  std::size_t most_pieces = 0;
  for (const auto& c : candidates) most_pieces = std::max(most_pieces, c.layout.parts.size());
  for (std::size_t k = 0; k < most_pieces; ++k)
    for (std::size_t i = 0; i < n; ++i) {
      const Layout& layout = candidates[i].layout;
      if (!placed(i) || layout.parts.size() <= k) continue;
      const ContextPart& piece = layout.parts[k];
      const ContextPart* section = nullptr;
      if (layout.section_parts)
        for (const auto& s : *layout.section_parts)
          if (contains(s, piece)) {
            section = &s;
            break;
          }
      if (section) {
        if (p.shows(i, *section)) continue;
        if (p.attempt(i, p.plus(i, *section))) continue;
      }
      if (!p.shows(i, piece)) p.attempt(i, p.plus(i, piece));
    }

  // 5. Notes that are better read whole.
  for (std::size_t i = 0; i < n; ++i)
    if (placed(i) && candidates[i].layout.prefer_whole) p.attempt(i, whole_of(i));

  // 6. Windows around each note's focus, sharing what is left.
  std::size_t remaining = p.placed();
  for (std::size_t i = 0; i < n; ++i) {
    if (!placed(i)) continue;
    std::uint64_t total = p.total();
    std::size_t share_count = std::max<std::size_t>(remaining, 1);
    std::uint64_t spare = p.budget() > total ? p.budget() - total : 0;
    --remaining;
    if (spare < share_count || p.slot(i)->representation == Representation::whole) continue;
    auto w = p.window(i, static_cast<std::uint32_t>(spare / share_count));
    if (w) p.attempt(i, p.plus(i, *w));
  }

  return p.result(tried);
}

}  // namespace knowledge_core::context
