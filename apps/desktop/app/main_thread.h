// Work handed to the GTK main thread from any thread, run in the order posted.
#pragma once

#include <functional>

namespace mindloft::desktop::app {

void on_main_thread(std::function<void()> work);

}  // namespace mindloft::desktop::app
