#pragma once

namespace dravonik::platform {

// Whether the system's firewall needs allow rules for the agent's program (Windows Firewall does; on Linux nothing
// filters a program's own connections by default, so the agent adds no rule).
bool FirewallNeedsProgramRules();

}  // namespace dravonik::platform
