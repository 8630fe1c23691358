#include "vault/store/excerpt.h"

#include <algorithm>
#include <vector>

#include "text/budget.h"

namespace knowledge_core {

namespace {

// offsets[k] is the byte just after line k; offsets[0] is 0.
std::vector<std::uint32_t> line_offsets(std::string_view text) {
  std::vector<std::uint32_t> offsets{0};
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    offsets.push_back(static_cast<std::uint32_t>(at));
  }
  // The empty text still has its one empty line.
  if (offsets.size() == 1) offsets.push_back(0);
  return offsets;
}

std::uint32_t count_lines(std::string_view text) {
  auto n = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

}  // namespace

Result<DocumentExcerpt> DocumentExcerpt::from_snapshot(DocumentSnapshot snapshot,
                                                       std::optional<std::uint32_t> start_line,
                                                       std::optional<std::uint32_t> end_line) {
  std::uint32_t start = start_line.value_or(1);
  if (start == 0 || (end_line && *end_line < start))
    return std::unexpected(
        vault::error(code::invalid_request, "줄 범위는 1부터 시작하며 끝은 시작 이상이어야 합니다."));
  auto offsets = line_offsets(snapshot.content);
  auto total = static_cast<std::uint32_t>(offsets.size() - 1);
  if (total < start)
    return std::unexpected(vault::error(code::invalid_request, "시작 줄이 문서의 마지막 줄을 넘었습니다."));
  std::uint32_t end = end_line && *end_line <= total ? *end_line : total;

  DocumentExcerpt e;
  e.byte_start = offsets[start - 1];
  e.byte_end = offsets[end];
  e.content = snapshot.content.substr(e.byte_start, e.byte_end - e.byte_start);
  e.vault_id = std::move(snapshot.vault_id);
  e.document_id = std::move(snapshot.document_id);
  e.relative_path = std::move(snapshot.relative_path);
  e.revision = std::move(snapshot.revision);
  e.line_start = start;
  e.line_end = end;
  e.total_lines = total;
  return e;
}

std::pair<DocumentExcerpt, bool> DocumentExcerpt::within(DocumentExcerpt excerpt, std::uint32_t budget) {
  auto kept = text::cut_at_block(excerpt.content, budget).size();
  if (kept == excerpt.content.size()) return {std::move(excerpt), true};
  excerpt.content.resize(kept);
  excerpt.line_end = excerpt.line_start + std::max<std::uint32_t>(count_lines(excerpt.content), 1) - 1;
  excerpt.byte_end = excerpt.byte_start + static_cast<std::uint32_t>(kept);
  return {std::move(excerpt), false};
}

json::Value DocumentExcerpt::serialize() const {
  return json::Value{{"vaultId", vault_id},  {"documentId", document_id}, {"relativePath", relative_path},
                     {"revision", revision}, {"content", content},        {"lineStart", line_start},
                     {"lineEnd", line_end},  {"totalLines", total_lines}, {"byteStart", byte_start},
                     {"byteEnd", byte_end}};
}

}  // namespace knowledge_core
