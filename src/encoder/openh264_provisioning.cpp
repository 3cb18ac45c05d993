#include "encoder/openh264_provisioning.h"

namespace dravonik::encoder {

// Temporary stand-in until the provisioning lands: no library is ever found.
Result<std::filesystem::path> EnsureOpenH264DLL() { return Fail("not provisioned"); }

}  // namespace dravonik::encoder
