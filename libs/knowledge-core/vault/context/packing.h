// How much of each found note goes into the answer. Notes are placed in a
// fixed series of passes (the best piece of each, more judged pieces, short
// notes whole, whole sections, notes that prefer to be whole, then windows
// around each note's focus), and every step stays only while the whole
// answer, lists of left-out notes included, fits the token budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document.h"
#include "retrieval/results.h"
#include "vault/context/layout.h"
#include "vault/context/records.h"

namespace knowledge_core::context {

// One found note that was read and kept.
struct Candidate {
  DocumentSnapshot note;  // as read now
  SearchHit hit;          // its sourceState possibly turned "stale"
  Layout layout;
  std::optional<std::string> date;
  std::optional<DateSource> date_source;
  std::optional<float> judge_score;  // best score of its passages
};

// The card of a note that is not shown: ids, title, size and match kinds
// from the hit; the line and whitespace-collapsed excerpt (80 characters
// and "…" at most) of its first evidence.
OmittedNote card(const SearchHit& hit, OmitReason reason, std::optional<float> score, std::optional<std::string> date,
                 std::optional<std::uint32_t> line_end);

// The last line of the section the hit's first evidence matched, its
// subsections included; the evidence's own end without section parts.
std::optional<std::uint32_t> matched_end(const Layout& layout, const SearchHit& hit);

// The note as shown with these pieces: merged where they overlap, the
// outline of the headed sections they leave out, its representation and
// its token estimate.
ContextNote assembled(const Candidate& candidate, std::vector<ContextPart> pieces);

struct Packed {
  std::vector<ContextNote> notes;    // in candidate order
  std::vector<OmittedNote> omitted;  // "budget" or "limit", in candidate order
};

// At most `limit` notes in `budget` tokens, counting `cards` (made earlier)
// and the cards of the notes left out.
Packed pack(const std::vector<Candidate>& candidates, std::uint32_t limit, std::uint32_t budget,
            const std::vector<OmittedNote>& cards);

}  // namespace knowledge_core::context
