#include "app/desktop_updater.h"

namespace mindloft::desktop::app {

knowledge_core::Result<Json> DesktopUpdater::check(bool startup) {
  auto info = updater_.check(found_, startup);
  if (!info) return std::unexpected(info.error());
  if (!*info) return Json(nullptr);
  return (*info)->to_json();
}

knowledge_core::Result<void> DesktopUpdater::download(const Channel& progress) {
  return updater_.download(found_, [&](const update::DownloadProgress& p) {
    if (!progress) return;
    (void)progress(p.to_json());  // an undelivered message is dropped; the download goes on
  });
}

knowledge_core::Result<void> DesktopUpdater::install() { return updater_.install(found_); }

}  // namespace mindloft::desktop::app
