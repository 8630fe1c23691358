// What the window shell lends the command layer: the folder dialog and the
// self-updater. Both are called on a blocking-pool thread and may block.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "commands/wire.h"
#include "error.h"

namespace mindloft::desktop {

// Sends one message to the interface; false when it could not be delivered.
using Channel = std::function<bool(const Json& message)>;

// The user's choice in the folder dialog.
struct PickedFolder {
  // Absent when the choice has no local path (a network location).
  std::optional<std::filesystem::path> path;
};

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows the system's folder dialog (no title, no start folder, no
  // filters) and waits; nullopt when the user closed it without a choice.
  virtual std::optional<PickedFolder> pick() = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // The update found (its `UpdateInfo` record) or null.
  [[nodiscard]] virtual knowledge_core::Result<Json> check(bool startup) = 0;
  // Downloads the update found by the last check, reporting progress.
  [[nodiscard]] virtual knowledge_core::Result<void> download(const Channel& progress) = 0;
  [[nodiscard]] virtual knowledge_core::Result<void> install() = 0;
};

}  // namespace mindloft::desktop
