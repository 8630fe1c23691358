// What the headless program hands to an agent or prints as JSON: the check
// that a query holds only key words, and note and search records with the
// keys an agent has no use for taken out. The trimmed records are generic
// values, so their keys come out in byte order at every level.
#pragma once

#include <initializer_list>
#include <string_view>

#include "document.h"
#include "text/json.h"
#include "error.h"
#include "vault/store/excerpt.h"

namespace mindloft::mcp {

namespace kc = knowledge_core;

// At most 32 characters and 7 words once surrounding white space is
// trimmed; an empty query passes (the search judges it).
[[nodiscard]] kc::Result<void> key_words(std::string_view query);

// The record without its ids and byte bounds, and without `extra` keys.
kc::json::Value slim_note(const kc::DocumentSnapshot& note, std::initializer_list<std::string_view> extra = {});
kc::json::Value slim_note(const kc::DocumentExcerpt& excerpt, std::initializer_list<std::string_view> extra = {});

// A search response written as a generic value, without the keys that only
// matter inside the program: the requested mode, the reconcile time, the
// model generation and freshness; a null fallback and empty warnings; per
// hit its ids and revision; per evidence its chunk id, byte bounds and
// segments.
kc::json::Value slim_search(kc::json::Value response);

}  // namespace mindloft::mcp
