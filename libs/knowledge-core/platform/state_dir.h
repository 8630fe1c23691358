// Where both programs keep their own data.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

namespace knowledge_core::platform {

// The per-user state folder: "$MINDLOFT_STATE_DIR" when set (tests, and
// users who keep it elsewhere), else "$XDG_DATA_HOME/local.mindloft.desktop"
// when XDG_DATA_HOME is an absolute path, else
// "<home>/.local/share/local.mindloft.desktop" with the home folder from
// $HOME or the password database. Not created here.
[[nodiscard]] Result<std::filesystem::path> local_state_dir();

// What the folder is chosen from; an empty text stands for an unset one.
struct StateDirSources {
  std::string override_dir;
  std::string xdg_data_home;
  std::string home;
};
[[nodiscard]] Result<std::filesystem::path> local_state_dir_from(const StateDirSources& sources);

}  // namespace knowledge_core::platform
