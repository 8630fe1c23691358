#include "agents/guidance.h"

namespace knowledge_core::agents {

const std::string_view kQueryGuide =
    "As the query, pass the words that carry the request, not the user's sentence: two to four of the nouns, "
    "names, identifiers and specific terms a matching note would contain. Search operators are plain text. As "
    "the intent, pass what the user wants to find, keeping the wording of their prompt as far as you can: search "
    "by meaning reads the whole intent and finds notes that say it in other words, while the key words keep the "
    "exact matches.";

const std::string_view kNoteGuide =
    "When the user says what to record (\"이 내용만 메모해 줘\"), the note holds that and nothing more. Otherwise a "
    "good note keeps everything from this session that must not be lost, so that a later search finds it and a "
    "later conversation can continue from the note alone. Before writing, go through the whole session, not only "
    "its end, and collect: every decision with its reason and the alternatives dropped; the principles, "
    "preferences and rules the user stated or confirmed; facts established or measured, with exact numbers and "
    "their source; what was done and what came of it, including what failed and why; questions left open and "
    "proposals the user has not accepted; next steps; anything the user asked to remember. Leave out small talk, "
    "your own process, and detours that changed nothing."
    "\n\n"
    "Write it to stand alone: full names of people, files, projects and terms instead of 'this' or 'as "
    "discussed'; numbers, names and the user's key wording exactly as in the session. Record only what the "
    "session established: no background, guesses or details it did not contain; a proposal is not a decision "
    "until the user accepted it, and an unanswered question stays a question. Give each topic the session "
    "covered its own heading, and put each item once, under its topic, as short bullets. If the session mixed "
    "topics that have nothing to do with each other, save them as separate notes instead of one.";

const std::string_view kContentGuide =
    "The whole note as Markdown (UTF-8, at most 10 MiB) in the user's language: first `# <what the session was "
    "about and how it ended, in one line>`, then the lines `- 날짜: <YYYY-MM-DD>` and `- 출처: <agent>, <this "
    "session in one line>`, then two or three sentences of summary. After that, one `##` heading for each topic "
    "the session covered, named so a later search finds it, holding that topic's items with its conclusion "
    "first; `###` for distinct parts of a big topic, so that no section runs much past 2,000 characters (a "
    "search hands over the sections that matched, whole).";

const std::string_view kFilenameGuide = "`YYYY-MM-DD <topic>.md` with the topic in the user's language.";

const std::string_view kStoreNames = "mlf, Mindloft, 마인드로프트, 내 기억, 내 노트, 내 메모, 내 기록 or 내 보관함";

}  // namespace knowledge_core::agents
