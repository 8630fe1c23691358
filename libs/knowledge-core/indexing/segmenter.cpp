#include "indexing/segmenter.h"

#include <mecab.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "text/unicode.h"

namespace knowledge_core::indexing {

namespace fs = std::filesystem;

struct Segmenter::Model {
  struct Delete {
    void operator()(MeCab::Model* m) const { MeCab::deleteModel(m); }
  };
  std::unique_ptr<MeCab::Model, Delete> mecab;
};

struct Segmenter::Session::Parts {
  struct DeleteTagger {
    void operator()(MeCab::Tagger* t) const { MeCab::deleteTagger(t); }
  };
  struct DeleteLattice {
    void operator()(MeCab::Lattice* l) const { MeCab::deleteLattice(l); }
  };
  std::unique_ptr<MeCab::Tagger, DeleteTagger> tagger;
  std::unique_ptr<MeCab::Lattice, DeleteLattice> lattice;
  std::string line;  // the line being parsed; token surfaces point into it
  std::string features;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

namespace {

std::optional<fs::path> executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  std::error_code ec;
  fs::path resolved = fs::canonical(buffer, ec);
  return ec ? std::nullopt : std::optional(resolved);
#else
  std::error_code ec;
  fs::path resolved = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::nullopt : std::optional(resolved);
#endif
}

// MeCab rescans a run of one character class from every position inside it
// (quadratic: a 32 KiB run of "=" costs seconds), its lattice takes a few
// hundred bytes per byte of input, and it refuses a sentence of a few MiB
// ("too long sentence"), which would lose the whole line. So a line reaches
// it in pieces: a white-space-free run is cut every kMaxRun characters, and
// a piece ends at its last white space before kMaxPieceBytes. Ordinary prose
// meets neither limit and is parsed as one piece.
constexpr std::size_t kMaxRun = 256;
constexpr std::size_t kMaxPieceBytes = 16 * 1024;

bool ascii_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

std::size_t next_piece_end(std::string_view line, std::size_t start) {
  if (line.size() - start <= kMaxRun) return line.size();
  std::size_t run = 0, after_last_space = 0;
  for (std::size_t i = start; i < line.size();) {
    if (i - start >= kMaxPieceBytes) return after_last_space != 0 ? after_last_space : i;
    auto b = static_cast<unsigned char>(line[i]);
    std::size_t next = i;
    char32_t c = b < 0x80 ? (++next, b) : text::next_code_point(line, next);
    if (b < 0x80 ? ascii_space(b) : text::is_white_space(c)) {
      run = 0;
      after_last_space = next;
    } else if (++run > kMaxRun) {
      return i;
    }
    i = next;
  }
  return line.size();
}

bool holds_dictionary(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "sys.dic", ec);
}

struct SharedSlot {
  std::optional<Segmenter> segmenter;
  VaultError failure;
};

SharedSlot build_shared() {
  SharedSlot slot;
  std::string tried;
  std::optional<VaultError> load_failure;
  for (const fs::path& folder : Segmenter::dictionary_folders()) {
    if (!tried.empty()) tried += ", ";
    tried += folder.string();
    if (!holds_dictionary(folder)) continue;
    auto loaded = Segmenter::load(folder);
    if (loaded) {
      slot.segmenter.emplace(std::move(*loaded));
      return slot;
    }
    // A damaged copy should not hide a good one further down the list.
    if (!load_failure) load_failure = std::move(loaded).error();
  }
  slot.failure = load_failure ? std::move(*load_failure)
                              : vault::error(code::internal,
                                             "한국어 형태소 사전을 찾지 못했습니다. 찾아본 폴더: " + tried + ".");
  return slot;
}

const SharedSlot& shared_slot() {
  static const SharedSlot slot = build_shared();
  return slot;
}

}  // namespace

Segmenter::Segmenter(std::unique_ptr<Model> model) : model_(std::move(model)) {}
Segmenter::Segmenter(Segmenter&&) noexcept = default;
Segmenter& Segmenter::operator=(Segmenter&&) noexcept = default;
Segmenter::~Segmenter() = default;

Result<Segmenter> Segmenter::load(const fs::path& folder) {
  // The argument vector form keeps a folder with blanks in its name whole.
  std::string program = "mindloft", rc_flag = "-r", rc = "/dev/null", dic_flag = "-d", dic = folder.string();
  char* argv[] = {program.data(), rc_flag.data(), rc.data(), dic_flag.data(), dic.data(), nullptr};
  MeCab::Model* raw = MeCab::createModel(5, argv);
  if (raw == nullptr) {
    std::string detail = MeCab::getLastError();
    return std::unexpected(
        vault::error(code::internal, "한국어 형태소 사전을 읽지 못했습니다(" + dic + "): " + detail + "."));
  }
  auto model = std::make_unique<Model>();
  model->mecab.reset(raw);
  return Segmenter(std::move(model));
}

const Segmenter* Segmenter::shared() {
  const SharedSlot& slot = shared_slot();
  return slot.segmenter ? &*slot.segmenter : nullptr;
}

Result<void> Segmenter::shared_status() {
  const SharedSlot& slot = shared_slot();
  if (slot.segmenter) return {};
  return std::unexpected(slot.failure);
}

std::vector<fs::path> Segmenter::dictionary_folders() {
  std::vector<fs::path> folders;
  if (auto exe = executable_path()) {
    fs::path dir = exe->parent_path();
    folders.push_back(dir.parent_path() / "share" / "mindloft" / "mecab-ko-dic");
    folders.push_back(dir.parent_path() / "Resources" / "mecab-ko-dic");  // inside an app bundle
    folders.push_back(dir / "mecab-ko-dic");
  }
  folders.emplace_back(MINDLOFT_DEPS_DIR "/mecab-ko-dic");
  if (const char* named = std::getenv("MINDLOFT_MECAB_DIC"); named != nullptr && *named != '\0') {
    folders.emplace_back(named);
  }
  return folders;
}

Segmenter::Session::Session(const Segmenter& segmenter) : parts_(std::make_unique<Parts>()) {
  parts_->tagger.reset(segmenter.model_->mecab->createTagger());
  parts_->lattice.reset(segmenter.model_->mecab->createLattice());
}

Segmenter::Session::~Session() = default;

bool Segmenter::Session::segment(std::string_view line, std::vector<Token>& tokens) {
  tokens.clear();
  if (!parts_->tagger || !parts_->lattice) return false;
  // MeCab looks past the length it is given when a sentence ends in white
  // space, up to a NUL, and with enough text after it writes outside its own
  // arrays; so it only ever sees NUL-terminated text of our own.
  std::string& buffer = parts_->line;
  buffer.assign(line);
  std::size_t start = 0, end = next_piece_end(buffer, 0);
  if (end == buffer.size()) return parse_piece(0, end, tokens);

  // Several pieces: the features of each parse are copied out, so the
  // tokens do not depend on what the analyser keeps between parses.
  std::string& arena = parts_->features;
  std::vector<std::pair<std::size_t, std::size_t>>& spans = parts_->spans;
  arena.clear();
  spans.clear();
  std::vector<Token> piece_tokens;
  for (;;) {
    if (!parse_piece(start, end, piece_tokens)) {
      tokens.clear();
      return false;
    }
    for (const Token& token : piece_tokens) {
      spans.emplace_back(arena.size(), token.features.size());
      arena.append(token.features);
      tokens.push_back({token.surface, {}});
    }
    if (end == buffer.size()) break;
    start = end;
    end = next_piece_end(buffer, start);
  }
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    tokens[k].features = std::string_view(arena).substr(spans[k].first, spans[k].second);
  }
  return true;
}

bool Segmenter::Session::parse_piece(std::size_t start, std::size_t end, std::vector<Token>& tokens) {
  tokens.clear();
  std::string& buffer = parts_->line;
  MeCab::Lattice* lattice = parts_->lattice.get();
  // The byte after the piece becomes its terminator for the parse only.
  const char after = buffer[end];
  buffer[end] = '\0';
  lattice->set_sentence(buffer.data() + start, end - start);
  const bool parsed = parts_->tagger->parse(lattice);
  buffer[end] = after;
  if (!parsed) return false;
  for (const MeCab::Node* node = lattice->bos_node(); node != nullptr; node = node->next) {
    if (node->stat == MECAB_BOS_NODE || node->stat == MECAB_EOS_NODE) continue;
    tokens.push_back({std::string_view(node->surface, node->length),
                      node->feature ? std::string_view(node->feature) : std::string_view()});
  }
  return true;
}

}  // namespace knowledge_core::indexing
