// The file operations a save and its recovery depend on for durability,
// behind one interface: the POSIX one by default, a test's to watch every
// write and to fake a power cut that loses what was never synced. The clock
// and the lock back-off have seams of their own (clock.h, waits.h).
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "platform/fs.h"

namespace knowledge_core::platform {

class Env {
 public:
  virtual ~Env() = default;

  // Creates `name` in `dir` exclusively (O_EXCL, never following a link),
  // open for reading and writing.
  [[nodiscard]] virtual Result<Fd> create_exclusive(const Directory& dir, const std::string& name, mode_t mode) = 0;
  [[nodiscard]] virtual Result<void> write_all(const Fd& fd, std::string_view bytes) = 0;
  // Makes the file's bytes durable; not its name in the folder.
  [[nodiscard]] virtual Result<void> sync(const Fd& fd) = 0;
  // Renames inside one folder; without `replace` an existing target is "CONFLICT".
  [[nodiscard]] virtual Result<void> rename(const Directory& dir, const std::string& from, const std::string& to,
                                            bool replace) = 0;
  [[nodiscard]] virtual Result<void> remove(const Directory& dir, const std::string& name) = 0;
  // Makes the creations, renames and removals inside the folder durable.
  [[nodiscard]] virtual Result<void> sync_folder(const Directory& dir) = 0;

  // Opens `relative` below `dir` through no link (Directory::open_file).
  [[nodiscard]] virtual Result<Fd> open_beneath(const Directory& dir, std::string_view relative, int flags) = 0;
  // Reads to the end, but never more than `limit` bytes.
  [[nodiscard]] virtual Result<std::string> read_up_to(const Fd& fd, std::size_t limit) = 0;
};

// The system's files, straight through.
Env& posix_env();

}  // namespace knowledge_core::platform
