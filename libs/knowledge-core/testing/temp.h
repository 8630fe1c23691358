// Fixtures for tests: throw-away folders and vaults, child processes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "vault/store/vault.h"

namespace knowledge_core::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / std::string(rel); }

  // Writes a file (creating parent folders) and returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view bytes) const;
  // The same, with execute permission (a script for a test to run).
  std::filesystem::path write_executable(std::string_view rel, std::string_view bytes) const;
  std::string read(std::string_view rel) const;

 private:
  std::filesystem::path path_;
};

// A notes folder and a state folder side by side, with a handle over them.
class TempVault {
 public:
  TempVault();

  const Vault& vault() const { return vault_; }
  const std::filesystem::path& root() const { return vault_.root(); }
  const std::filesystem::path& state_folder() const { return state_folder_; }

  std::filesystem::path write(std::string_view rel, std::string_view bytes) const;
  std::string read(std::string_view rel) const;

 private:
  TempDir dir_;
  std::filesystem::path state_folder_;
  Vault vault_;
};

// Sets or clears the immutable flag of a file or folder, which even root
// cannot write or delete past; false where the file system keeps no such flag.
bool set_immutable(const std::filesystem::path& p, bool on);

// A forked child running `body`; the child exits with body's return value.
// ready() in the child tells the parent (blocked in wait_ready) to go on.
class Child {
 public:
  explicit Child(std::function<int(Child&)> body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void ready();       // in the child
  void wait_ready();  // in the parent
  int wait();         // exit status, or 128 + signal
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pipe_[2] = {-1, -1};
  bool waited_ = false;
};

}  // namespace knowledge_core::testing
