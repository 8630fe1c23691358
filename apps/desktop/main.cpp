// MindloftApp: the desktop program. One window over the web interface, the
// named commands behind it, and the self-updater.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "app/desktop_updater.h"
#include "app/program_slot.h"
#include "app/window.h"
#include "model_host/client.h"
#include "platform/process.h"
#include "platform/state_dir.h"

#ifndef MINDLOFT_UPDATE_ENDPOINT
#define MINDLOFT_UPDATE_ENDPOINT ""
#endif
#ifndef MINDLOFT_UPDATE_PUBLIC_KEY
#define MINDLOFT_UPDATE_PUBLIC_KEY ""
#endif

namespace {

using namespace mindloft::desktop;
namespace kc = knowledge_core;

std::unique_ptr<Services> services(const std::filesystem::path& state) {
  auto s = std::make_unique<Services>();
  s->semantic.embedder = std::make_shared<app::ProgramSlot>();
  update::Settings updates;
  updates.endpoint = MINDLOFT_UPDATE_ENDPOINT;
  updates.public_key = MINDLOFT_UPDATE_PUBLIC_KEY;
  if (auto exe = kc::platform::current_executable()) updates.install_dir = exe->parent_path();
  updates.stop_model_host = [state] { kc::model_host::stop(state); };
  s->updater = std::make_shared<app::DesktopUpdater>(std::move(updates));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  app::WindowOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  auto state = kc::platform::local_state_dir();
  if (!state) {
    std::fprintf(stderr, "failed to run Mindloft desktop: %s\n", state.error().text().c_str());
    return 1;
  }
  options.state = *state;
  std::error_code ec;
  std::filesystem::create_directories(options.state, ec);
  auto assets = std::async(std::launch::async, [] { return shell::Assets::decode(shell::linked_blob()); });
  // Our own options are read above; GTK sees only the program name.
  int gtk_argc = 1;
  return app::run(gtk_argc, argv, options, std::move(assets), services(options.state));
}
