#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "base/error.h"

namespace dravonik::platform {

// A shared library (a .so, a DLL) loaded into the process for as long as the object lives. Errors carry the loader's
// own text.
class SharedLibrary {
 public:
  // Loads the library at `path` and everything it needs, resolving all its references now.
  static Result<SharedLibrary> Open(const std::filesystem::path& path);

  SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  SharedLibrary& operator=(SharedLibrary&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of the exported symbol `name`.
  Result<void*> Symbol(const std::string& name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}

  void* handle_ = nullptr;
};

}  // namespace dravonik::platform
