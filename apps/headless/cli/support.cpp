#include "cli/support.h"

#include "platform/state_dir.h"

namespace mindloft::cli {

namespace kc = knowledge_core;

kc::Result<kc::HeadlessAccess> open_read_only(const Invocation& in) {
  auto vault = KC_TRY(in.need_path("vault"));
  auto state = KC_TRY(kc::platform::local_state_dir());
  return kc::HeadlessAccess::read_only(vault, state);
}

kc::Result<void> print_json(const Io& io, const kc::json::Value& v) { return io.out(kc::json::dump(v) + "\n"); }

kc::Result<void> print_json(const Io& io, const kc::json::Record& v) { return io.out(kc::json::dump(v) + "\n"); }

}  // namespace mindloft::cli
