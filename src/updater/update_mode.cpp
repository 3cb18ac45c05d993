#include "updater/update_mode.h"

#include "app/not_available.h"

namespace dravonik {

void runUpdateMode(const std::string&) { NotAvailable("update mode"); }

}  // namespace dravonik
