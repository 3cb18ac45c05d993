#include "ui/gui.h"

#include "app/not_available.h"

namespace dravonik {

void showGUI() { NotAvailable("the management window"); }

}  // namespace dravonik
