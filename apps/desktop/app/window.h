// The desktop program's one window: GTK 3 around a WebKitGTK view that shows
// the interface from app://localhost/ and carries the bridge to the
// command dispatcher.
#pragma once

#include <filesystem>
#include <future>
#include <memory>

#include "commands/dispatcher.h"
#include "shell/assets.h"

namespace mindloft::desktop::app {

struct WindowOptions {
  std::filesystem::path state;  // the per-user state folder
  bool automation = false;      // driven by WebKitWebDriver
};

// Runs the application until its window has closed; the exit status. The
// assets are decoded meanwhile (GTK starts while the blob is decoded) and
// first wanted when the view is made.
int run(int argc, char** argv, const WindowOptions& options, std::future<knowledge_core::Result<shell::Assets>> assets,
        std::unique_ptr<Services> services);

// The release build's content security policy, sent with every file.
extern const char* const content_security_policy;

}  // namespace mindloft::desktop::app
