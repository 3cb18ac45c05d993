/*
 * Wraps dlopen, dlsym and dlclose in an object that closes its handle on destruction and reports
 * failures with the loader's own message.
 */
#include <dlfcn.h>

#include "platform/shared_library.h"

namespace dravonik::platform {
namespace {

std::string loaderError() {
  // dlerror clears the pending error as it returns it, so a second call in a row would yield the
  // fallback text.
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::Open(const std::filesystem::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(loaderError());
  return SharedLibrary(handle);
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<void*> SharedLibrary::Symbol(const std::string& name) const {
  if (handle_ == nullptr) return Failf("{}: no library loaded", name);
  dlerror();  // a symbol's address may be null: only a pending error tells a failure
  void* address = dlsym(handle_, name.c_str());
  if (const char* text = dlerror(); text != nullptr) return Fail(text);
  return address;
}

}  // namespace dravonik::platform
