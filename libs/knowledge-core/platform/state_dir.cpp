#include "platform/state_dir.h"

#include <cstdlib>

#include "platform/fs.h"

namespace knowledge_core::platform {

Result<std::filesystem::path> local_state_dir() {
  if (const char* override_dir = std::getenv("MINDLOFT_STATE_DIR"); override_dir && *override_dir)
    return std::filesystem::path(override_dir);
  constexpr const char* kFolder = "local.mindloft.desktop";
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / kFolder;
  std::string home = home_directory();
  if (home.empty())
    return std::unexpected(vault::error(code::not_found, "사용자 데이터 폴더를 찾을 수 없습니다. HOME 환경 변수를 확인하세요."));
  return std::filesystem::path(home) / ".local" / "share" / kFolder;
}

}  // namespace knowledge_core::platform
