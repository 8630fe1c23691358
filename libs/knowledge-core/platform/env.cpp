#include "platform/env.h"

namespace knowledge_core::platform {

namespace {

class PosixEnv final : public Env {
 public:
  Result<Fd> create_exclusive(const Directory& dir, const std::string& name, mode_t mode) override {
    return dir.create_exclusive(name, mode);
  }
  Result<void> write_all(const Fd& fd, std::string_view bytes) override { return platform::write_all(fd, bytes); }
  Result<void> sync(const Fd& fd) override { return platform::sync(fd); }
  Result<void> rename(const Directory& dir, const std::string& from, const std::string& to, bool replace) override {
    return dir.rename(from, to, replace);
  }
  Result<void> remove(const Directory& dir, const std::string& name) override { return dir.remove(name); }
  Result<void> sync_folder(const Directory& dir) override { return dir.sync(); }
  Result<Fd> open_beneath(const Directory& dir, std::string_view relative, int flags) override {
    return dir.open_file(relative, flags);
  }
  Result<std::string> read_up_to(const Fd& fd, std::size_t limit) override { return platform::read_up_to(fd, limit); }
};

}  // namespace

Env& posix_env() {
  static PosixEnv env;
  return env;
}

}  // namespace knowledge_core::platform
