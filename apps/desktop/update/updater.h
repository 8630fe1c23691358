// The self-updater behind the three update commands: check the manifest,
// download the signed archive with paced progress, install and restart.
// `FoundUpdate` carries what was found and downloaded from one command to
// the next; its mutex is held only to read or replace it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error.h"
#include "manifest.h"

namespace mindloft::desktop::update {

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;

  // {"version","currentVersion","notes"}; notes null when absent.
  nlohmann::ordered_json to_json() const;
};

struct DownloadProgress {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;

  // {"done","total"} as floating-point numbers; total null when unknown.
  nlohmann::ordered_json to_json() const;
};

struct Found {
  Release release;
  std::string running_version;
  std::optional<std::string> bytes;  // only after a download whose signature verified
};

class FoundUpdate {
 public:
  std::optional<Found> slot;
  std::mutex mutex;
};

struct Settings {
  std::string endpoint;                   // empty: this build has no update address
  std::string public_key;                 // base64 of the minisign public-key file
  std::string running_version = "0.1.0";
  std::string platform = std::string(target);
  std::filesystem::path install_dir;      // the folder that holds MindloftApp
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds startup_check_timeout{10'000};
  std::chrono::milliseconds stall_timeout{30'000};
  std::chrono::milliseconds progress_interval{150};
  // Before the install: ask the model host to quit (its outcome is ignored).
  std::function<void()> stop_model_host;
  // After a good install: start the new program (execv of install_dir/MindloftApp by default).
  std::function<knowledge_core::Result<void>(const std::filesystem::path& program)> restart;
};

// Sends one progress message; a failed send is the caller's to ignore.
using ProgressSink = std::function<void(const DownloadProgress&)>;

class Updater {
 public:
  explicit Updater(Settings settings);

  // "update_check": the offered update, or none (which empties the slot).
  [[nodiscard]] knowledge_core::Result<std::optional<UpdateInfo>> check(FoundUpdate& found, bool startup) const;
  // "update_download": fetches and verifies the archive of the found update.
  [[nodiscard]] knowledge_core::Result<void> download(FoundUpdate& found, const ProgressSink& progress) const;
  // "update_install": installs the downloaded archive and restarts.
  [[nodiscard]] knowledge_core::Result<void> install(FoundUpdate& found) const;

  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

}  // namespace mindloft::desktop::update
