#include "platform/openh264_library.h"

namespace dravonik::platform {

std::string OpenH264ReleaseFileName() { return "openh264-2.1.1-win64.dll"; }

std::vector<std::string> SystemOpenH264Libraries() { return {}; }

}  // namespace dravonik::platform
