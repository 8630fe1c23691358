// A shared library opened at run time.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

namespace knowledge_core::platform {

class DynamicLibrary {
 public:
  // dlopen with immediate binding, symbols kept local. The error's message
  // carries the loader's own text.
  [[nodiscard]] static Result<DynamicLibrary> open(const std::filesystem::path& file);

  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of an exported symbol, or nullptr.
  void* symbol(const std::string& name) const;

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace knowledge_core::platform
