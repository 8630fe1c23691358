#include "vault/context/render.h"

#include <algorithm>
#include <array>

#include "text/budget.h"
#include "text/strings.h"

namespace knowledge_core {

namespace {

using context::group;

bool meaning_only(const std::vector<std::string>& kinds) { return kinds == std::vector<std::string>{"semantic"}; }

void end_line(std::string& out, const std::string& content) {
  out += content;
  if (content.empty() || content.back() != '\n') out += '\n';
}

std::string judge_label(JudgeState judge, ExternalState external) {
  std::string label = judge == JudgeState::used     ? "판단 사용"
                      : judge == JudgeState::failed ? "판단 실패"
                                                    : "판단 없음";
  switch (external) {
    case ExternalState::used:
      return label + " · 외부 확인";
    case ExternalState::sure:
      return label + " · 외부 확인 불필요";
    case ExternalState::failed:
      return label + " · 외부 확인 실패";
    case ExternalState::off:
      break;
  }
  return label;
}

std::string_view status_label(ContextStatus s) {
  switch (s) {
    case ContextStatus::partial:
      return "일부만 담음";
    case ContextStatus::found:
      return "찾음";
    case ContextStatus::none:
      break;
  }
  return "없음";
}

bool less_relevant(OmitReason r) { return r == OmitReason::rejected || r == OmitReason::below; }

std::string card_line(const OmittedNote& c) {
  std::string line = "- " + c.relative_path;
  if (c.date) line += " \u00B7 " + *c.date;
  if (c.size) line += " \u00B7 " + group(c.size->lines) + "줄, " + group(c.size->chars) + "자";
  if (c.line_start) {
    if (c.line_end && *c.line_end > *c.line_start) {
      line += " \u00B7 " + std::to_string(*c.line_start) + "\u2013" + std::to_string(*c.line_end) + "줄";
    } else {
      line += " \u00B7 " + std::to_string(*c.line_start) + "줄";
    }
    if (!c.excerpt.empty()) line += ": \"" + c.excerpt + "\"";
  }
  if (c.same_as) line += " \u00B7 같은 내용: " + *c.same_as;
  return line + "\n";
}

}  // namespace

namespace context {

std::string group(std::uint32_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string render_lists(const std::vector<OmittedNote>& cards) {
  struct List {
    std::string_view heading;
    std::array<OmitReason, 2> reasons;
  };
  static constexpr std::array<List, 4> kLists = {{
      {"못 넣은 노트", {OmitReason::budget, OmitReason::limit}},
      {"비슷한 노트 (의미로만 찾음)", {OmitReason::similar, OmitReason::similar}},
      {"같은 내용의 노트 (다른 경로의 사본)", {OmitReason::duplicate, OmitReason::duplicate}},
      {"읽지 못한 노트", {OmitReason::unreadable, OmitReason::unreadable}},
  }};
  std::string out;
  for (const auto& list : kLists) {
    std::string lines;
    for (const auto& c : cards)
      if (c.reason == list.reasons[0] || c.reason == list.reasons[1]) lines += card_line(c);
    if (!lines.empty()) out += "\u2500\u2500 " + std::string(list.heading) + "\n" + lines;
  }
  auto dropped = std::count_if(cards.begin(), cards.end(), [](const OmittedNote& c) { return less_relevant(c.reason); });
  if (dropped > 0) out += "\u2500\u2500 관련 적은 노트 " + std::to_string(dropped) + "건 뺌\n";
  return out;
}

std::string summary_line(std::size_t count) {
  return "\u2500\u2500 목록 " + std::to_string(count) + "건은 예산 때문에 경로를 생략함\n";
}

std::string render_lists_limited(const std::vector<OmittedNote>& cards, std::uint32_t spare) {
  std::string all = render_lists(cards);
  if (text::tokens(text::weigh(all)) <= spare) return all;
  std::vector<OmittedNote> taken;
  for (const auto& c : cards) {
    taken.push_back(c);
    std::size_t rest = cards.size() - taken.size();
    std::string attempt = render_lists(taken) + (rest > 0 ? summary_line(rest) : "");
    if (text::tokens(text::weigh(attempt)) > spare) {
      taken.pop_back();
      break;
    }
  }
  std::size_t rest = cards.size() - taken.size();
  return render_lists(taken) + (rest > 0 ? summary_line(rest) : "");
}

}  // namespace context

std::string ContextNote::render() const {
  std::string flags;
  const bool stale = source_state == "stale";
  if (stale) flags += " \u00B7 색인 뒤 바뀜";
  if (meaning_only(match_kinds)) flags += " \u00B7 의미로만 찾음";
  std::string size_text = group(size.lines) + "줄, " + group(size.chars) + "자";
  std::string date_text;
  if (date) date_text = (date_source == DateSource::modified ? " \u00B7 수정 " : " \u00B7 ") + *date;

  std::string out;
  if (representation == Representation::whole) {
    out = "\u2500\u2500 " + relative_path + date_text + " \u00B7 전체 \u00B7 " + size_text + flags + "\n";
    for (const auto& p : parts) end_line(out, p.content);
  } else {
    std::string label = representation == Representation::head     ? "앞부분만"
                        : representation == Representation::window ? "맞은 부분만"
                                                                   : std::to_string(parts.size()) + "개 절";
    std::string_view cut_mark =
        representation == Representation::window ? " (예산에 맞춰 이 줄들만)" : " (예산에 맞춰 여기까지)";
    out = "\u2500\u2500 " + relative_path + date_text + " \u00B7 " + label + " \u00B7 전체 " + size_text + flags + "\n";
    for (const auto& p : parts) {
      out += "[" + (p.heading_path.empty() ? std::string("(앞부분)") : text::join(p.heading_path, " \u203A ")) + "] " +
             std::to_string(p.line_start) + "\u2013" + std::to_string(p.line_end) + "줄" +
             (p.cut ? std::string(cut_mark) : std::string()) + "\n";
      end_line(out, p.content);
    }
  }
  if (!outline.empty()) {
    std::vector<std::string> entries;
    for (const auto& e : outline)
      entries.push_back(std::to_string(e.line_start) + "\u2013" + std::to_string(e.line_end) + " " +
                        (e.heading_path.empty() ? std::string("(앞부분)") : e.heading_path.back()));
    out += "목차: " + text::join(entries, " \u00B7 ") + "\n";
  }
  return out;
}

std::string ContextBundle::render() const {
  auto listed = std::count_if(omitted.begin(), omitted.end(), [](const OmittedNote& c) { return !less_relevant(c.reason); });
  std::string out = "상태: " + std::string(status_label(status)) + " \u00B7 노트 " + std::to_string(notes.size()) + "건" +
                    (listed > 0 ? " \u00B7 목록 " + std::to_string(listed) + "건" : std::string()) + " \u00B7 색인 " +
                    index_state + " \u00B7 검색 " + std::string(to_string(effective_mode)) +
                    (semantic_fallback ? " (키워드로만)" : "") + " \u00B7 " + judge_label(judge_state, external_state) +
                    " \u00B7 약 " + group(used_tokens) + "/" + group(budget_tokens) + " 토큰\n";
  std::uint64_t shown = context::kStatusLineTokens;
  for (const auto& n : notes) {
    out += n.render();
    shown += n.tokens;
  }
  std::uint32_t spare = budget_tokens > shown ? static_cast<std::uint32_t>(budget_tokens - shown) : 0;
  return out + context::render_lists_limited(omitted, spare);
}

}  // namespace knowledge_core
