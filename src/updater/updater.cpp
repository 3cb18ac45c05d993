#include "updater/updater.h"

namespace dravonik::updater {

Result<std::unique_ptr<Updater>> NewUpdater(std::string_view) { return Fail("no update source is configured"); }

}  // namespace dravonik::updater
