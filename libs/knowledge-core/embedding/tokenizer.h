// A reader of the published "tokenizer.json" format, as far as the two
// local models use it (sentencepiece Unigram tokenizers of the multilingual
// XLM-R family):
//   added tokens     split out of the raw text first ("<s>", "<mask>", ...)
//   normalizer       Sequence of Precompiled (sentencepiece's character map),
//                    Replace, Strip, NFKC
//   pre-tokenizer    Metaspace (either the add_prefix_space or the
//                    prepend_scheme form), or a Sequence of it with
//                    WhitespaceSplit
//   model            Unigram: Viterbi over the piece scores, unknown runs
//                    fused into one unknown token, no byte fallback
//   post-processor   TemplateProcessing or RobertaProcessing
// Any other component is refused at load. The file's own truncation and
// padding settings are ignored: callers ask for windows and pairs here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"

namespace knowledge_core::embedding {

using TokenIds = std::vector<std::int64_t>;

class Tokenizer {
 public:
  // Errors are "SEMANTIC_UNAVAILABLE" with a description of what was wrong;
  // callers show their own sentence instead.
  [[nodiscard]] static Result<Tokenizer> load(const std::filesystem::path& file);
  [[nodiscard]] static Result<Tokenizer> parse(std::string_view json);

  // The ids of the text alone, without special tokens. Ill-formed UTF-8 is
  // read with U+FFFD in place of each bad byte.
  TokenIds ids(std::string_view text) const;

  // The text with the special tokens of a single sequence, cut into windows
  // of at most `max_tokens` ids each (special tokens included): the first
  // holds the beginning, each next one the following ids, no overlap. An
  // empty text gives one window of the special tokens alone.
  [[nodiscard]] Result<std::vector<TokenIds>> windows(std::string_view text, std::size_t max_tokens) const;

  // The pair encoding of `first` and `second` with the special tokens of a
  // pair, at most `max_tokens` ids: only `second` is cut, on the right.
  // Fails when `first` leaves no room for a non-empty `second`.
  [[nodiscard]] Result<TokenIds> pair(std::string_view first, std::string_view second, std::size_t max_tokens) const;

  // The id of a token of the vocabulary or of the added tokens.
  std::optional<std::int64_t> token_id(std::string_view token) const;

  // How many special tokens a single sequence / a pair gets.
  std::size_t single_extra() const;
  std::size_t pair_extra() const;

  struct Model;

 private:
  explicit Tokenizer(std::shared_ptr<const Model> model) : model_(std::move(model)) {}
  std::shared_ptr<const Model> model_;
};

}  // namespace knowledge_core::embedding
