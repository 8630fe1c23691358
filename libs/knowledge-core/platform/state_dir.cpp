#include "platform/state_dir.h"

#include <cstdlib>

#include "platform/fs.h"

namespace knowledge_core::platform {

namespace {
std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

Result<std::filesystem::path> local_state_dir_from(const StateDirSources& sources) {
  if (!sources.override_dir.empty()) return std::filesystem::path(sources.override_dir);
  constexpr const char* kFolder = "local.mindloft.desktop";
  if (sources.xdg_data_home.starts_with('/')) return std::filesystem::path(sources.xdg_data_home) / kFolder;
  if (!sources.home.starts_with('/'))
    return std::unexpected(vault::error(code::io_error, "로컬 앱 데이터 경로를 찾지 못했습니다."));
  return std::filesystem::path(sources.home) / ".local" / "share" / kFolder;
}

Result<std::filesystem::path> local_state_dir() {
  return local_state_dir_from({variable("MINDLOFT_STATE_DIR"), variable("XDG_DATA_HOME"), home_directory()});
}

}  // namespace knowledge_core::platform
