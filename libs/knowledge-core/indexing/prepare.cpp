#include "indexing/prepare.h"

#include <algorithm>

#include "indexing/analyzer.h"
#include "indexing/chunker.h"
#include "text/markdown.h"
#include "text/json.h"

namespace knowledge_core::indexing {

namespace {

void add_terms(std::string_view text, TermField field, std::vector<Term>& terms) {
  for (std::string& term : technical(text)) terms.push_back({std::move(term), field});
}

std::string joined_headings(const std::vector<std::string>& headings) {
  std::string joined;
  for (const std::string& heading : headings) {
    if (!joined.empty()) joined += '\n';
    joined += heading;
  }
  return joined;
}

}  // namespace

PreparedNote prepare(std::string_view relative_path, std::string_view text, std::string hash) {
  const markdown::Outline outline = markdown::outline(relative_path, text);
  const std::vector<chunker::Chunk> chunks = chunker::chunks(text, outline);

  PreparedNote note;
  note.hash = std::move(hash);
  note.title = outline.title;
  note.title_key = identity(outline.title);
  note.name_key = identity(markdown::file_title(relative_path));
  note.morph_title = lexical(outline.title);
  note.morph_path = lexical(relative_path);
  note.exact_title = verbatim(outline.title);
  note.exact_path = verbatim(relative_path);

  add_terms(outline.title, TermField::title_or_path, note.terms);
  add_terms(relative_path, TermField::title_or_path, note.terms);
  add_terms(text, TermField::body, note.terms);
  std::sort(note.terms.begin(), note.terms.end());
  note.terms.erase(std::unique(note.terms.begin(), note.terms.end()), note.terms.end());

  // The chunks of one section share its headings: analysed once per run.
  const std::vector<std::string>* headings = nullptr;
  std::string heading_json, morph_headings;
  note.chunks.reserve(chunks.size());
  for (const chunker::Chunk& chunk : chunks) {
    if (headings == nullptr || *headings != chunk.heading_path) {
      headings = &chunk.heading_path;
      heading_json = json::dump(json::Value(chunk.heading_path));
      morph_headings = lexical(joined_headings(chunk.heading_path));
    }
    std::string_view body = text.substr(chunk.byte_start, chunk.byte_end - chunk.byte_start);
    note.chunks.push_back({heading_json, morph_headings, lexical(body), verbatim(body), chunk.line_start,
                           chunk.line_end, chunk.byte_start, chunk.byte_end});
  }
  return note;
}

}  // namespace knowledge_core::indexing
