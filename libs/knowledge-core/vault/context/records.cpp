#include "vault/context/records.h"

#include <cmath>

namespace knowledge_core {

namespace {

using json::Record;

// A score the JSON can carry: the shortest text of the 32-bit value. A score
// that is not a number (a faulty judge) has no text at all, so it is left
// out rather than written as null where a number is promised.
void put_score(Record& j, const std::optional<float>& score) {
  if (score && std::isfinite(*score)) j["judgeScore"] = json::f32(*score);
}

Record part_json(const ContextPart& p) {
  Record j;
  j["headingPath"] = p.heading_path;
  j["lineStart"] = p.line_start;
  j["lineEnd"] = p.line_end;
  j["byteStart"] = p.byte_start;
  j["byteEnd"] = p.byte_end;
  j["content"] = p.content;
  j["cut"] = p.cut;
  return j;
}

Record outline_json(const OutlineEntry& e) {
  Record j;
  j["headingPath"] = e.heading_path;
  j["lineStart"] = e.line_start;
  j["lineEnd"] = e.line_end;
  return j;
}

}  // namespace

std::string_view to_string(Representation r) {
  switch (r) {
    case Representation::whole:
      return "whole";
    case Representation::head:
      return "head";
    case Representation::window:
      return "window";
    case Representation::sections:
      return "sections";
  }
  return "whole";
}

std::string_view to_string(OmitReason r) {
  switch (r) {
    case OmitReason::similar:
      return "similar";
    case OmitReason::unreadable:
      return "unreadable";
    case OmitReason::duplicate:
      return "duplicate";
    case OmitReason::rejected:
      return "rejected";
    case OmitReason::below:
      return "below";
    case OmitReason::budget:
      return "budget";
    case OmitReason::limit:
      return "limit";
  }
  return "budget";
}

std::string_view to_string(ContextStatus s) {
  switch (s) {
    case ContextStatus::none:
      return "none";
    case ContextStatus::found:
      return "found";
    case ContextStatus::partial:
      return "partial";
  }
  return "none";
}

std::string_view to_string(JudgeState s) {
  switch (s) {
    case JudgeState::unavailable:
      return "unavailable";
    case JudgeState::used:
      return "used";
    case JudgeState::failed:
      return "failed";
  }
  return "unavailable";
}

std::string_view to_string(ExternalState s) {
  switch (s) {
    case ExternalState::off:
      return "off";
    case ExternalState::sure:
      return "sure";
    case ExternalState::used:
      return "used";
    case ExternalState::failed:
      return "failed";
  }
  return "off";
}

std::string_view to_string(DateSource s) {
  switch (s) {
    case DateSource::name:
      return "name";
    case DateSource::title:
      return "title";
    case DateSource::body:
      return "body";
    case DateSource::modified:
      return "modified";
  }
  return "name";
}

Record ContextNote::to_json() const {
  Record parts_json = Record::array();
  for (const auto& p : parts) parts_json.push_back(part_json(p));
  Record outline_list = Record::array();
  for (const auto& e : outline) outline_list.push_back(outline_json(e));
  Record j;
  j["documentId"] = document_id;
  j["relativePath"] = relative_path;
  j["title"] = title;
  j["revision"] = revision;
  j["representation"] = to_string(representation);
  j["size"] = knowledge_core::to_json(size);
  j["parts"] = std::move(parts_json);
  j["outline"] = std::move(outline_list);
  j["matchKinds"] = match_kinds;
  j["sourceState"] = source_state;
  j["tokens"] = tokens;
  put_score(j, judge_score);
  if (date) {
    j["date"] = *date;
    if (date_source) j["dateSource"] = to_string(*date_source);
  }
  return j;
}

Record OmittedNote::to_json() const {
  Record j;
  j["documentId"] = document_id;
  j["relativePath"] = relative_path;
  j["title"] = title;
  j["size"] = size ? knowledge_core::to_json(*size) : Record(nullptr);
  j["reason"] = to_string(reason);
  j["matchKinds"] = match_kinds;
  put_score(j, judge_score);
  if (date) j["date"] = *date;
  j["lineStart"] = json::or_null<Record>(line_start);
  if (line_end) j["lineEnd"] = *line_end;
  j["excerpt"] = excerpt;
  if (same_as) j["sameAs"] = *same_as;
  return j;
}

Record ContextBundle::to_json() const {
  Record notes_json = Record::array();
  for (const auto& n : notes) notes_json.push_back(n.to_json());
  Record omitted_json = Record::array();
  for (const auto& o : omitted) omitted_json.push_back(o.to_json());
  Record j;
  j["vaultId"] = vault_id;
  j["query"] = query;
  j["requestedMode"] = to_string(requested_mode);
  j["effectiveMode"] = to_string(effective_mode);
  j["semanticFallback"] = semantic_fallback ? Record(to_string(*semantic_fallback)) : Record(nullptr);
  j["indexState"] = index_state;
  j["semanticState"] = semantic_state;
  j["freshness"] = knowledge_core::to_json(freshness);
  j["budgetTokens"] = budget_tokens;
  j["usedTokens"] = used_tokens;
  j["status"] = to_string(status);
  j["judgeState"] = to_string(judge_state);
  j["externalState"] = to_string(external_state);
  if (external_model) j["externalModel"] = *external_model;
  j["notes"] = std::move(notes_json);
  j["omitted"] = std::move(omitted_json);
  j["warnings"] = warnings;
  return j;
}

std::string ContextBundle::serialize() const { return json::dump(to_json()); }

}  // namespace knowledge_core
