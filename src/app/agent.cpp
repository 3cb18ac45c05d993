#include "app/agent.h"

#include "app/not_available.h"

namespace dravonik {

void runConsoleMode() { NotAvailable("console mode"); }

void runInteractive() { NotAvailable("silent mode"); }

}  // namespace dravonik
