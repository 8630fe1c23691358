// The Korean morphological analyser: MeCab over the compiled mecab-ko-dic.
// The dictionary is loaded once per process and then only read, so any number
// of threads may segment at once, each through its own Session.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "error.h"

namespace knowledge_core::indexing {

class Segmenter {
 public:
  // One token of a line. Both views stay valid until the session segments
  // its next line.
  struct Token {
    std::string_view surface;
    std::string_view features;  // comma-separated: tag first, expression eighth
  };

  // The lattice and tagger of one caller, reused line after line.
  class Session {
   public:
    explicit Session(const Segmenter& segmenter);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Replaces `tokens` with the tokens of `line`, in order; false when the
    // line could not be segmented (then `tokens` is empty). Very long lines
    // and very long runs without white space are parsed in pieces, which
    // keeps the cost linear and the memory bounded.
    bool segment(std::string_view line, std::vector<Token>& tokens);

   private:
    bool parse_piece(std::size_t start, std::size_t end, std::vector<Token>& tokens);

    struct Parts;
    std::unique_ptr<Parts> parts_;
  };

  // Loads the dictionary in `folder` (sys.dic, matrix.bin, char.bin,
  // unk.dic, dicrc); no mecabrc is read.
  [[nodiscard]] static Result<Segmenter> load(const std::filesystem::path& folder);

  // The process's segmenter, built by the first caller while the others
  // wait; null when no folder held a dictionary that loads.
  static const Segmenter* shared();

  // Why shared() is null: which folders were tried and what went wrong.
  [[nodiscard]] static Result<void> shared_status();

  // Where the dictionary is looked for, in order: beside the installed
  // executable, the build's deps folder, then $MINDLOFT_MECAB_DIC.
  static std::vector<std::filesystem::path> dictionary_folders();

  Segmenter(Segmenter&&) noexcept;
  Segmenter& operator=(Segmenter&&) noexcept;
  ~Segmenter();

 private:
  struct Model;
  explicit Segmenter(std::unique_ptr<Model> model);
  std::unique_ptr<Model> model_;
};

}  // namespace knowledge_core::indexing
