/*
 * Tells callers that Linux needs no firewall rules per program.
 */
#include "platform/firewall.h"

namespace dravonik::platform {

bool FirewallNeedsProgramRules() { return false; }

}  // namespace dravonik::platform
