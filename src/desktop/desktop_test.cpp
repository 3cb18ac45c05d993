#include "desktop/desktop.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/handles.h"

namespace dravonik::desktop {
namespace {

TEST(Desktop, NamesAreClassifiedExactly) {
  const std::pair<const char*, DesktopType> cases[] = {
      {"Default", DesktopType::Default},          {"Winlogon", DesktopType::Winlogon},
      {"Screen-saver", DesktopType::ScreenSaver}, {"winlogon", DesktopType::Unknown},
      {"WINLOGON", DesktopType::Unknown},         {"", DesktopType::Unknown},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(Classify(name), type) << name;
}

// The input desktop of a desktop session (an X session, or Wine's) is "Default".
TEST(Desktop, TheInputDesktopIsDefault) {
  const auto name = GetInputDesktop();
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "Default");
  EXPECT_FALSE(IsOnLoginScreen());
  EXPECT_TRUE(SwitchToInputDesktop()) << "the thread can be attached to it";
}

// The first check reports the desktop; the same name seen again is no switch.
TEST(Desktop, TheWatcherReportsTheFirstDesktopAndThenOnlySwitches) {
  std::vector<DesktopType> seen;
  int checks = 0;
  MonitorDesktopSwitch([&](DesktopType type) { seen.push_back(type); },
                       [&](std::chrono::milliseconds period) {
                         EXPECT_EQ(period, std::chrono::seconds(2));
                         return ++checks < 4;
                       });
  EXPECT_EQ(checks, 4);
  EXPECT_EQ(seen, std::vector<DesktopType>{DesktopType::Default});
}

#ifdef _WIN32
// Attaching once per tick over a long session must not leave a handle per call behind.
TEST(Desktop, SwitchingAgainAndAgainKeepsNoHandles) {
  const HandleGrowth handles;
  for (int i = 0; i < 200; i++) ASSERT_TRUE(SwitchToInputDesktop());
  EXPECT_FALSE(handles.Grew(10));
}
#endif

}  // namespace
}  // namespace dravonik::desktop
