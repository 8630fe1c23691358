#include "platform/dynamic_library.h"

#include <dlfcn.h>


namespace knowledge_core::platform {

Result<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& file) {
  ::dlerror();
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* detail = ::dlerror();
    return std::unexpected(vault::error(code::internal, std::string("라이브러리를 열지 못했습니다: ") +
                                                            (detail != nullptr ? detail : file.string())));
  }
  return DynamicLibrary(handle);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* DynamicLibrary::symbol(const std::string& name) const {
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name.c_str());
}

}  // namespace knowledge_core::platform
