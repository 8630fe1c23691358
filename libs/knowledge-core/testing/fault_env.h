// A file env for crash tests: every write goes through to the disk and is
// recorded, and power_cut() puts the folders it touched back into the state
// a power cut at this instant could leave on a strict file system. A file's
// bytes count only as far as its last fsync; a name created, renamed or
// removed counts only once its folder was fsynced afterwards. Files first
// met in a folder are taken as durable as they stand.
//
// The model is the harshest a POSIX file system allows; ext4 and others
// often keep more. SQLite's own files are not seen here: with
// synchronous=FULL its commits are durable when they return.
#pragma once

#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/env.h"

namespace knowledge_core::testing {

class FaultEnv final : public platform::Env {
 public:
  Result<platform::Fd> create_exclusive(const platform::Directory& dir, const std::string& name,
                                        mode_t mode) override;
  Result<void> write_all(const platform::Fd& fd, std::string_view bytes) override;
  Result<void> sync(const platform::Fd& fd) override;
  Result<void> rename(const platform::Directory& dir, const std::string& from, const std::string& to,
                      bool replace) override;
  Result<void> remove(const platform::Directory& dir, const std::string& name) override;
  Result<void> sync_folder(const platform::Directory& dir) override;
  Result<platform::Fd> open_beneath(const platform::Directory& dir, std::string_view relative, int flags) override;
  Result<std::string> read_up_to(const platform::Fd& fd, std::size_t limit) override;

  // What was done, one line per change: "create <folder>/<name>",
  // "write <file> <bytes>", "sync <file>", "rename <folder>/<from> <to>",
  // "remove <folder>/<name>", "sync-folder <folder>". A file is named by its
  // name when it was created here, else by its inode.
  const std::vector<std::string>& log() const { return log_; }

  // Drops every write not yet synced, as a power cut now would: files whose
  // names were never made durable are deleted, durable names get back their
  // last synced bytes.
  [[nodiscard]] Result<void> power_cut();

 private:
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileId&) const = default;
  };
  using Entries = std::map<std::string, FileId>;

  // The folder's regular files as they stand now.
  static Result<Entries> current_entries(const platform::Directory& dir);
  // Takes the folder's files as durable the first time it is touched.
  Result<void> meet(const platform::Directory& dir);
  Result<FileId> id_of(const platform::Fd& fd) const;
  std::string label(FileId id) const;

  std::map<std::filesystem::path, Entries> durable_names_;
  std::map<FileId, std::string> durable_bytes_;
  std::map<FileId, std::string> names_;
  std::vector<std::string> log_;
};

}  // namespace knowledge_core::testing
