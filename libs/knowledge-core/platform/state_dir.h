// Where both programs keep their own data.
#pragma once

#include <filesystem>

#include "error.h"

namespace knowledge_core::platform {

// The per-user state folder: "$MINDLOFT_STATE_DIR" when set (tests, and
// users who keep it elsewhere), else "$XDG_DATA_HOME/local.mindloft.desktop"
// when XDG_DATA_HOME is an absolute path, else
// "~/.local/share/local.mindloft.desktop". Not created here.
Result<std::filesystem::path> local_state_dir();

}  // namespace knowledge_core::platform
