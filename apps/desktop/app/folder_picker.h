// The system's folder dialog for "open_folder": asked from a pool thread,
// shown on the main thread, answered back to the waiting thread.
#pragma once

#include <gtk/gtk.h>

#include "commands/seams.h"

namespace mindloft::desktop::app {

class GtkFolderPicker : public FolderPicker {
 public:
  explicit GtkFolderPicker(GtkWindow* parent) : parent_(parent) {}
  std::optional<PickedFolder> pick() override;

 private:
  GtkWindow* parent_;
};

}  // namespace mindloft::desktop::app
