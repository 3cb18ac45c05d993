#include "rtc/gst/bundled_plugins.h"

#include <glib.h>

#include "platform/process.h"

namespace dravonik::rtc::gst {

Result<> UseBundledPlugins() {
  auto executable = platform::ExecutablePath();
  if (!executable) return Wrap(executable.error(), "failed to locate the GStreamer plugins");
  const std::string plugins = platform::JoinPath(platform::DirName(*executable), "gstreamer-1.0");
  if (!g_file_test(plugins.c_str(), G_FILE_TEST_IS_DIR)) return {};
  // The registry is a cache of what the plugins hold; it is rebuilt when they change.
  const std::string cache = platform::JoinPath(g_get_user_cache_dir(), "DravonikAgent");
  g_mkdir_with_parents(cache.c_str(), 0700);
  const std::string registry = platform::JoinPath(cache, "gstreamer-registry.bin");
  g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", plugins.c_str(), TRUE);
  g_setenv("GST_REGISTRY_1_0", registry.c_str(), TRUE);
  return {};
}

}  // namespace dravonik::rtc::gst
