/*
 * Answers theme lookups by searching two fixed tables, colours and sizes, row by row for an exact,
 * case-sensitive name. The variant is ignored, and an unlisted name yields nullopt.
 */
#include "ui/window/theme.h"

#include <array>
#include <utility>

namespace dravonik::ui {
namespace {

// The 13 must match the rows: more do not compile, and fewer leave entries with an empty name,
// which would then match as opaque black.
constexpr std::array<std::pair<std::string_view, Rgba>, 13> kColors{{
    {"background", {15, 23, 42, 255}},
    {"button", {99, 102, 241, 255}},
    {"primary", {99, 102, 241, 255}},
    {"hover", {79, 70, 229, 255}},
    {"foreground", {248, 250, 252, 255}},
    {"scrollBar", {71, 85, 105, 255}},
    {"inputBorder", {71, 85, 105, 255}},
    {"disabledButton", {71, 85, 105, 255}},
    {"inputBackground", {30, 41, 59, 255}},
    {"menuBackground", {30, 41, 59, 255}},
    {"overlayBackground", {30, 41, 59, 255}},
    {"placeholder", {148, 163, 184, 255}},
    {"shadow", {0, 0, 0, 100}},
}};

constexpr std::array<std::pair<std::string_view, float>, 4> kSizes{{
    {"text", 14},
    {"padding", 8},
    {"iconInline", 24},
    {"headingText", 24},
}};

}  // namespace

std::optional<Rgba> darkTheme::Color(std::string_view name, ThemeVariant) {
  for (const auto& [listed, colour] : kColors) {
    if (listed == name) return colour;
  }
  return std::nullopt;
}

std::optional<float> darkTheme::Size(std::string_view name) {
  for (const auto& [listed, size] : kSizes) {
    if (listed == name) return size;
  }
  return std::nullopt;
}

}  // namespace dravonik::ui
