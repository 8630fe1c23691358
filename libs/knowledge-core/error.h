// The one error record of the system, and the helpers that move it around.
//
// Every fallible operation returns Result<T>. Errors are built only through
// vault::error, which fixes `retryable` to "code is exactly BUSY".
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace knowledge_core {

struct VaultError {
  std::string code;
  std::string message;  // a complete Korean sentence
  bool retryable = false;

  // "{code}: {message}"
  std::string text() const;
  // Compact JSON {"code","message","retryable"} in that order.
  std::string serialize() const;
  // The same three keys as a generic JSON value.
  nlohmann::json to_json() const;
  // Reads the object form (keys in any order, unknown keys skipped, each key
  // exactly once) or the array form [code, message, retryable]. The error
  // side is a description of what was wrong with the JSON.
  static std::expected<VaultError, std::string> deserialize(std::string_view json);

  bool operator==(const VaultError&) const = default;
};

// Prints the text form (for logs and test failures).
std::ostream& operator<<(std::ostream& out, const VaultError& e);

template <class T>
using Result = std::expected<T, VaultError>;

// The codes used across the system; listed once, here.
namespace code {
inline constexpr std::string_view invalid_path = "INVALID_PATH";
inline constexpr std::string_view not_found = "NOT_FOUND";
inline constexpr std::string_view conflict = "CONFLICT";
inline constexpr std::string_view permission_denied = "PERMISSION_DENIED";
inline constexpr std::string_view io_error = "IO_ERROR";
inline constexpr std::string_view busy = "BUSY";
inline constexpr std::string_view too_large = "TOO_LARGE";
inline constexpr std::string_view invalid_encoding = "INVALID_ENCODING";
inline constexpr std::string_view invalid_request = "INVALID_REQUEST";
inline constexpr std::string_view recovery_required = "RECOVERY_REQUIRED";
inline constexpr std::string_view state_damaged = "STATE_DAMAGED";
inline constexpr std::string_view unsupported_schema = "UNSUPPORTED_SCHEMA";
inline constexpr std::string_view idempotency_mismatch = "IDEMPOTENCY_MISMATCH";
inline constexpr std::string_view index_unavailable = "INDEX_UNAVAILABLE";
inline constexpr std::string_view semantic_unavailable = "SEMANTIC_UNAVAILABLE";
inline constexpr std::string_view external_unavailable = "EXTERNAL_UNAVAILABLE";
inline constexpr std::string_view embedding_paused = "EMBEDDING_PAUSED";
inline constexpr std::string_view update_unavailable = "UPDATE_UNAVAILABLE";
inline constexpr std::string_view internal = "INTERNAL";
inline constexpr std::string_view protocol = "PROTOCOL";
}  // namespace code

namespace vault {

// The only constructor of errors.
VaultError error(std::string_view code, std::string_view message);

// "STATE_DAMAGED" with the detail (a library's text or an integrity report)
// in the brackets of the fixed sentence.
VaultError state_damaged(std::string_view detail);

// The file-system mapping: ENOENT, EACCES/EPERM, EEXIST, a full disk
// (ENOSPC, EDQUOT), anything else.
VaultError fs_error(int errno_value);

// "IO_ERROR" saying the disk is full: what a full disk is, whichever layer
// (the file system, SQLite) reports it.
VaultError disk_full();

}  // namespace vault

inline bool has_code(const VaultError& e, std::string_view c) { return e.code == c; }

}  // namespace knowledge_core

// KC_TRY(expr): evaluates a std::expected; on failure returns its error from
// the enclosing function, otherwise yields the value.
// KC_TRY_MAP(expr, fn): the same, returning fn(error) instead.
#define KC_TRY(...)                                                   \
  ({                                                                  \
    auto&& kc_try_result_ = (__VA_ARGS__);                            \
    if (!kc_try_result_)                                              \
      return std::unexpected(std::move(kc_try_result_).error());      \
    std::move(kc_try_result_).value();                                \
  })

#define KC_TRY_MAP(expr, fn)                                          \
  ({                                                                  \
    auto&& kc_try_result_ = (expr);                                   \
    if (!kc_try_result_)                                              \
      return std::unexpected(fn(std::move(kc_try_result_).error()));  \
    std::move(kc_try_result_).value();                                \
  })
