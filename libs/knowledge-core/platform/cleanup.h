// Removing files this program made in a folder that others may share, and
// nothing else. Failures keep the system's error number, for callers that
// must show the system's own wording.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace knowledge_core::platform {

struct OsError {
  int number = 0;
  // The system's description and number: "Permission denied (os error 13)".
  std::string text() const;
};

// Deletes the named entries of `dir` and then `dir` itself when nothing else
// is left in it. A folder that is itself a symbolic link is refused (ELOOP)
// rather than entered; a named entry that is a link is deleted as the link,
// never what it points at; a named entry that is a folder, and anything not
// named, is left, and so then is `dir`. A missing `dir` or name is fine.
std::expected<void, OsError> remove_files_and_empty_folder(const std::filesystem::path& dir,
                                                           std::span<const std::string_view> names);

}  // namespace knowledge_core::platform
