#include "platform/openh264_library.h"
#include "platform/process.h"

// The multiarch folder name of this build's target ("x86_64-linux-gnu"), from the build; empty when it has none.
#ifndef DRAVONIK_LIBRARY_ARCHITECTURE
#define DRAVONIK_LIBRARY_ARCHITECTURE ""
#endif

namespace dravonik::platform {

std::string OpenH264ReleaseFileName() { return "libopenh264-2.1.1-linux64.6.so"; }

std::vector<std::string> SystemOpenH264Libraries() {
  const std::string architecture = DRAVONIK_LIBRARY_ARCHITECTURE;
  std::vector<std::string> folders;
  if (!architecture.empty()) folders = {"/usr/lib/" + architecture, "/lib/" + architecture};
  folders.insert(folders.end(), {"/usr/lib64", "/lib64", "/usr/lib", "/lib"});
  std::vector<std::string> paths;
  for (const auto& folder : folders) paths.push_back(JoinPath(folder, "libopenh264.so.7"));
  return paths;
}

}  // namespace dravonik::platform
