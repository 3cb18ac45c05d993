#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dravonik::ui {

// A colour as 8-bit red, green, blue and alpha (not premultiplied).
struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class ThemeVariant { Light, Dark };

// The management window's dark slate-and-indigo look. It overrides a fixed set of the toolkit's named colours and
// sizes; for every other name it has no answer, and the toolkit's own default theme decides. The toolkits install it
// as their application-wide palette or brushes.
class darkTheme {
 public:
  // The colour for a toolkit colour name, the same for both variants; none for names it leaves to the default theme.
  static std::optional<Rgba> Color(std::string_view name, ThemeVariant variant);
  // The size for a toolkit size name, in device-independent units; none for names it leaves to the default theme.
  static std::optional<float> Size(std::string_view name);
};

// Colours of the window's own texts that are not theme colours: the white title.
inline constexpr Rgba kTitleColor{255, 255, 255, 255};

}  // namespace dravonik::ui
