#pragma once

namespace dravonik {

// Creates the management window and runs it until it closes.
void showGUI();

}  // namespace dravonik
