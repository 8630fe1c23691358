// The command layer's updater seam over the self-updater.
#pragma once

#include "commands/seams.h"
#include "update/updater.h"

namespace mindloft::desktop::app {

class DesktopUpdater : public Updater {
 public:
  explicit DesktopUpdater(update::Settings settings) : updater_(std::move(settings)) {}

  [[nodiscard]] knowledge_core::Result<Json> check(bool startup) override;
  [[nodiscard]] knowledge_core::Result<void> download(const Channel& progress) override;
  [[nodiscard]] knowledge_core::Result<void> install() override;

 private:
  update::Updater updater_;
  update::FoundUpdate found_;
};

}  // namespace mindloft::desktop::app
