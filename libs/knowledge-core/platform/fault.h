// Named points on the paths that must survive a crash (the note save, the
// recovery pass). Production code passes through them at the cost of one
// load; a test installs a hook that kills the process at a chosen point.
#pragma once

#include <string_view>

namespace knowledge_core::platform::fault {

using Hook = void (*)(std::string_view point);

void set_hook(Hook hook);
void point(std::string_view name);

}  // namespace knowledge_core::platform::fault
