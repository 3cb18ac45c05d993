/*
 * Answers, without querying the system, that Windows needs per-program firewall rules.
 */
#include "platform/firewall.h"

namespace dravonik::platform {

bool FirewallNeedsProgramRules() { return true; }

}  // namespace dravonik::platform
