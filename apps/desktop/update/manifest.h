// The update manifest: which version is newest and where this target's
// signed archive lies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace mindloft::desktop::update {

inline constexpr std::string_view target = "linux-x86_64";

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // base64 of the .minisig file
};

// The release the manifest offers for `platform`, when its version is newer
// than `running`; none when it is not newer. An unreadable manifest or
// version, or no entry for this platform, is "업데이트 정보를 읽지 못했습니다.".
[[nodiscard]] knowledge_core::Result<std::optional<Release>> offered(std::string_view manifest_json,
                                                                     std::string_view running,
                                                                     std::string_view platform = target);

// -1, 0 or 1; none when either is not a version of dot-separated numbers
// (an optional "v" in front, an optional "-pre" tail that sorts before the release).
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

// What a release's trusted comment must say: "version:X target:linux-x86_64"
// as two of its blank-separated words.
[[nodiscard]] bool names_release(std::string_view trusted_comment, std::string_view version,
                                 std::string_view platform = target);

// The messages of the updater's errors, all with the code UPDATE_UNAVAILABLE.
knowledge_core::VaultError unreadable();
knowledge_core::VaultError unreachable();
knowledge_core::VaultError not_permitted();
knowledge_core::VaultError install_failed();

}  // namespace mindloft::desktop::update
