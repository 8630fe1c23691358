// The blob the build assembled into this program (apps/desktop/assets.S.in).
#include "shell/assets.h"

extern "C" {
extern const char mindloft_assets_start[];
extern const char mindloft_assets_end[];
}

namespace mindloft::desktop::shell {

std::string_view linked_blob() {
  return {mindloft_assets_start, static_cast<std::size_t>(mindloft_assets_end - mindloft_assets_start)};
}

}  // namespace mindloft::desktop::shell
