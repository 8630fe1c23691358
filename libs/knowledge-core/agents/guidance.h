// The fixed texts that tell an AI agent how to call the note tools and how to
// write a note, and the names under which users refer to the store. The MCP
// tool descriptions, the server instructions, the skill files and the long
// help of the command line's `create` all quote them word for word, so they
// live in one place and are never paraphrased.
#pragma once

#include <string_view>

namespace knowledge_core::agents {

// How to split a request into key words (query) and intent.
extern const std::string_view kQueryGuide;
// What a note made from a session keeps, two paragraphs.
extern const std::string_view kNoteGuide;
// The shape of the Markdown text of such a note.
extern const std::string_view kContentGuide;
// The file name of such a note.
extern const std::string_view kFilenameGuide;
// The names users call the store by, as one comma-separated text.
extern const std::string_view kStoreNames;

}  // namespace knowledge_core::agents
