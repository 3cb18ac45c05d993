#include "input/mouse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakes/fake_input_injector.h"
#include "tests/support/log_capture.h"

namespace dravonik::input {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct MoveCase {
  double x, y;
  std::string expected;
};

TEST(MouseControllerTest, MoveRoundsHalvesAwayFromZeroAndClampsToTheScreen) {
  const MoveCase cases[] = {
      {-5, 20000, "move 0 1079"},    {99.5, 0.49, "move 100 0"}, {10.5, 1078.5, "move 11 1079"},
      {-0.5, -0.4, "move 0 0"},      {1919.4, 3, "move 1919 3"}, {1919.5, 1e300, "move 1919 1079"},
      {-1e300, 540.5, "move 0 541"},
  };
  for (const MoveCase& c : cases) {
    FakeInputInjector injector;
    MouseController mouse(1920, 1080, injector);
    EXPECT_TRUE(mouse.Move(c.x, c.y).has_value());
    EXPECT_THAT(injector.Calls(), ElementsAre(c.expected)) << c.x << ", " << c.y;
  }
}

TEST(MouseControllerTest, MoveRelativeScalesByTheScreenSize) {
  const MoveCase cases[] = {
      {1.0, 1.0, "move 1919 1079"},
      {0.25, 0.5, "move 480 540"},
      {0.5, 0, "move 960 0"},
      {-0.1, 2.0, "move 0 1079"},
  };
  for (const MoveCase& c : cases) {
    FakeInputInjector injector;
    MouseController mouse(1920, 1080, injector);
    EXPECT_TRUE(mouse.MoveRelative(c.x, c.y).has_value());
    EXPECT_THAT(injector.Calls(), ElementsAre(c.expected)) << c.x << ", " << c.y;
  }
}

TEST(MouseControllerTest, MoveTreatsNotANumberAsZero) {
  FakeInputInjector injector;
  MouseController mouse(1920, 1080, injector);
  EXPECT_TRUE(mouse.Move(std::nan(""), 5).has_value());
  EXPECT_THAT(injector.Calls(), ElementsAre("move 0 5"));
}

TEST(MouseControllerTest, ClickMapsTheThreeButtonNames) {
  FakeInputInjector injector;
  MouseController mouse(1920, 1080, injector);
  EXPECT_TRUE(mouse.Click("left", true).has_value());
  EXPECT_TRUE(mouse.Click("left", false).has_value());
  EXPECT_TRUE(mouse.Click("right", true).has_value());
  EXPECT_TRUE(mouse.Click("middle", true).has_value());
  EXPECT_TRUE(mouse.Click("middle", false).has_value());
  EXPECT_THAT(injector.Calls(), ElementsAre("button left down", "button left up", "button right down",
                                            "button center down", "button center up"));
}

TEST(MouseControllerTest, ClickRejectsOtherNamesAndInjectsNothing) {
  FakeInputInjector injector;
  MouseController mouse(1920, 1080, injector);
  for (const char* name : {"Middle", "center", "", "LEFT", "back"}) {
    auto result = mouse.Click(name, true);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().text(), std::string("unknown button: ") + name);
  }
  EXPECT_THAT(injector.Calls(), IsEmpty());
}

TEST(MouseControllerTest, ScrollCountsOnlyTheSign) {
  FakeInputInjector injector;
  MouseController mouse(1920, 1080, injector);
  for (long amount : {3L, 1L, 0L, -1L, -120L}) EXPECT_TRUE(mouse.Scroll(amount).has_value());
  EXPECT_THAT(injector.Calls(), ElementsAre("scroll up", "scroll up", "scroll down", "scroll down"));
}

TEST(MouseControllerTest, HideAndShowCursorWalkTheDisplayCountOnce) {
  LogCapture log;
  FakeInputInjector injector;
  MouseController mouse(1920, 1080, injector);
  mouse.ShowCursor();  // not hidden by this controller: nothing
  EXPECT_THAT(injector.Calls(), IsEmpty());

  mouse.HideCursor();
  EXPECT_TRUE(mouse.IsCursorHidden());
  EXPECT_THAT(injector.Calls(), ElementsAre("show 0"));
  EXPECT_EQ(injector.Count(), -1);
  mouse.HideCursor();
  EXPECT_THAT(injector.Calls(), ElementsAre("show 0"));

  mouse.ShowCursor();
  EXPECT_FALSE(mouse.IsCursorHidden());
  EXPECT_EQ(injector.Count(), 0);
  mouse.ShowCursor();
  EXPECT_THAT(injector.Calls(), ElementsAre("show 0", "show 1"));
  EXPECT_THAT(log.Messages(), ElementsAre("🖱️ Local cursor hidden", "🖱️ Local cursor restored"));
}

TEST(MouseControllerTest, CursorLoopsStopAfterTenCalls) {
  FakeInputInjector injector;
  MouseController mouse(1920, 1080, injector);
  injector.SetCount(5);  // other code has raised the count: hiding needs 6 calls
  mouse.HideCursor();
  EXPECT_EQ(injector.Count(), -1);
  EXPECT_EQ(injector.Calls().size(), 6u);

  injector.Clear();
  injector.SetCount(-20);  // lowered far below: each loop gives up after 10 calls
  mouse.ShowCursor();
  EXPECT_EQ(injector.Count(), -10);
  EXPECT_EQ(injector.Calls().size(), 10u);
  EXPECT_FALSE(mouse.IsCursorHidden());
  mouse.HideCursor();
  EXPECT_EQ(injector.Count(), -11);
}

}  // namespace
}  // namespace dravonik::input
