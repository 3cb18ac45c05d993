#include "ui/window/window_toolkit.h"

namespace dravonik::ui {

Result<std::unique_ptr<WindowToolkit>> NewWindowToolkit(const WindowLinks&) {
  return Fail("the management window is not available in this build");
}

}  // namespace dravonik::ui
