#include "testing/fault_env.h"

#include <fcntl.h>

#include <set>

namespace knowledge_core::testing {

namespace {

constexpr std::size_t kReadLimit = 64 * 1024 * 1024;

Result<std::string> bytes_by_name(const platform::Directory& dir, const std::string& name) {
  auto fd = KC_TRY(dir.open_file(name, O_RDONLY | O_NONBLOCK));
  return platform::read_up_to(fd, kReadLimit);
}

// The whole file behind a descriptor, from its start whatever its offset.
Result<std::string> bytes_of(const platform::Fd& fd) {
  auto again = KC_TRY(platform::open("/proc/self/fd/" + std::to_string(fd.get()), O_RDONLY));
  return platform::read_up_to(again, kReadLimit);
}

}  // namespace

Result<FaultEnv::Entries> FaultEnv::current_entries(const platform::Directory& dir) {
  Entries out;
  for (const auto& e : KC_TRY(dir.entries())) {
    if (e.kind != platform::Kind::file) continue;
    auto m = KC_TRY(dir.metadata(e.name));
    out.emplace(e.name, FileId{m.device, m.inode});
  }
  return out;
}

Result<void> FaultEnv::meet(const platform::Directory& dir) {
  std::filesystem::path folder = dir.path().lexically_normal();
  if (durable_names_.contains(folder)) return {};
  Entries entries = KC_TRY(current_entries(dir));
  for (const auto& [name, id] : entries)
    if (!durable_bytes_.contains(id)) durable_bytes_[id] = KC_TRY(bytes_by_name(dir, name));
  durable_names_.emplace(std::move(folder), std::move(entries));
  return {};
}

Result<FaultEnv::FileId> FaultEnv::id_of(const platform::Fd& fd) const {
  auto m = KC_TRY(platform::metadata(fd.get()));
  return FileId{m.device, m.inode};
}

std::string FaultEnv::label(FileId id) const {
  auto named = names_.find(id);
  return named != names_.end() ? named->second : "inode " + std::to_string(id.inode);
}

Result<platform::Fd> FaultEnv::create_exclusive(const platform::Directory& dir, const std::string& name, mode_t mode) {
  KC_TRY(meet(dir));
  auto fd = KC_TRY(platform::posix_env().create_exclusive(dir, name, mode));
  FileId id = KC_TRY(id_of(fd));
  durable_bytes_[id] = "";  // its bytes are not durable until synced
  names_[id] = (dir.path() / name).native();
  log_.push_back("create " + names_[id]);
  return fd;
}

Result<void> FaultEnv::write_all(const platform::Fd& fd, std::string_view bytes) {
  FileId id = KC_TRY(id_of(fd));
  if (!durable_bytes_.contains(id)) durable_bytes_[id] = KC_TRY(bytes_of(fd));
  log_.push_back("write " + label(id) + " " + std::to_string(bytes.size()));
  return platform::posix_env().write_all(fd, bytes);
}

Result<void> FaultEnv::sync(const platform::Fd& fd) {
  KC_TRY(platform::posix_env().sync(fd));
  FileId id = KC_TRY(id_of(fd));
  durable_bytes_[id] = KC_TRY(bytes_of(fd));
  log_.push_back("sync " + label(id));
  return {};
}

Result<void> FaultEnv::rename(const platform::Directory& dir, const std::string& from, const std::string& to,
                              bool replace) {
  KC_TRY(meet(dir));
  log_.push_back("rename " + (dir.path() / from).native() + " " + to);
  return platform::posix_env().rename(dir, from, to, replace);
}

Result<void> FaultEnv::remove(const platform::Directory& dir, const std::string& name) {
  KC_TRY(meet(dir));
  log_.push_back("remove " + (dir.path() / name).native());
  return platform::posix_env().remove(dir, name);
}

Result<void> FaultEnv::sync_folder(const platform::Directory& dir) {
  KC_TRY(meet(dir));
  KC_TRY(platform::posix_env().sync_folder(dir));
  Entries entries = KC_TRY(current_entries(dir));
  // A file put here behind this env's back counts as it stands.
  for (const auto& [name, id] : entries)
    if (!durable_bytes_.contains(id)) durable_bytes_[id] = KC_TRY(bytes_by_name(dir, name));
  durable_names_[dir.path().lexically_normal()] = std::move(entries);
  log_.push_back("sync-folder " + dir.path().native());
  return {};
}

Result<platform::Fd> FaultEnv::open_beneath(const platform::Directory& dir, std::string_view relative, int flags) {
  return platform::posix_env().open_beneath(dir, relative, flags);
}

Result<std::string> FaultEnv::read_up_to(const platform::Fd& fd, std::size_t limit) {
  return platform::posix_env().read_up_to(fd, limit);
}

Result<void> FaultEnv::power_cut() {
  for (const auto& [folder, durable] : durable_names_) {
    auto dir = KC_TRY(platform::Directory::open(folder));
    std::set<std::string> intact;
    for (const auto& [name, id] : KC_TRY(current_entries(dir))) {
      auto kept = durable.find(name);
      bool same_file = kept != durable.end() && kept->second == id;
      if (same_file && KC_TRY(bytes_by_name(dir, name)) == durable_bytes_.at(id)) {
        intact.insert(name);
        continue;
      }
      KC_TRY(dir.remove(name));
    }
    for (const auto& [name, id] : durable) {
      if (intact.contains(name)) continue;
      auto fd = KC_TRY(dir.create_exclusive(name, 0644));
      KC_TRY(platform::write_all(fd, durable_bytes_.at(id)));
      KC_TRY(platform::sync(fd));
    }
    KC_TRY(dir.sync());
  }
  log_.push_back("power cut");
  // The disk now is what survived; anything met afterwards counts as durable.
  durable_names_.clear();
  durable_bytes_.clear();
  names_.clear();
  return {};
}

}  // namespace knowledge_core::testing
