/*
 * Checks flag parsing against tables of arguments: accepted spellings, where the flags end, exact
 * error texts and the help request. Each table case parses into a fresh FlagSet, because Parse
 * stores values in the set itself and would carry them into the next case.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace dravonik {
namespace {

// Here help is registered last, while the expected list has it first, so the tests also see the
// ordering by name.
FlagSet makeFlags() {
  FlagSet flags("agent");
  flags.Bool("install", "Install");
  flags.Bool("start", "Start");
  flags.Bool("help", "Show help");
  return flags;
}

TEST(FlagSet, Syntax) {
  struct Case {
    std::vector<std::string> arguments;
    bool install, start;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-install"}, true, false, {}},
      {{"--install", "-start"}, true, true, {}},
      {{"-install=false", "--start=true"}, false, true, {}},
      {{"-install=1", "-start=F"}, true, false, {}},
      {{"-install", "x", "-start"}, true, false, {"x", "-start"}},
      {{"--", "-start"}, false, false, {"-start"}},
      {{"-", "-start"}, false, false, {"-", "-start"}},
      {{}, false, false, {}},
  };
  for (const Case& c : cases) {
    FlagSet flags = makeFlags();
    const auto result = flags.Parse(c.arguments);
    ASSERT_EQ(result.outcome, FlagSet::Outcome::Parsed) << result.message;
    EXPECT_EQ(flags.Get("install"), c.install);
    EXPECT_EQ(flags.Get("start"), c.start);
    EXPECT_EQ(result.rest, c.rest);
  }
}

TEST(FlagSet, ErrorsCarryTheFlagList) {
  // Each error message is one line followed by this same list, so the cases below hold only their
  // first line.
  const std::string list = "Usage of agent:\n  -help\n    \tShow help\n  -install\n    \tInstall\n  -start\n    \tStart\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus\n"},
      {{"--update-from"}, "flag provided but not defined: -update-from\n"},
      {{"-install=yes"}, "invalid boolean value \"yes\" for -install: parse error\n"},
      {{"---install"}, "bad flag syntax: ---install\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
  };
  for (const auto& [arguments, error] : cases) {
    FlagSet flags = makeFlags();
    const auto result = flags.Parse(arguments);
    EXPECT_EQ(result.outcome, FlagSet::Outcome::Invalid);
    EXPECT_EQ(result.message, error + list);
  }
}

TEST(FlagSet, HelpRequestWhenNotDefined) {
  FlagSet flags("agent");
  // Since help is not defined here, -h falls to the built-in request. The one-letter name also
  // shows the help text on the flag's own line.
  flags.Bool("x", "An x");
  const auto result = flags.Parse({"-h"});
  EXPECT_EQ(result.outcome, FlagSet::Outcome::HelpRequested);
  EXPECT_EQ(result.message, "Usage of agent:\n  -x\tAn x\n");

  // Once defined, help is an ordinary flag that parses and reads as true.
  FlagSet withHelp = makeFlags();
  EXPECT_EQ(withHelp.Parse({"-help"}).outcome, FlagSet::Outcome::Parsed);
  EXPECT_TRUE(withHelp.Get("help"));
}

}  // namespace
}  // namespace dravonik
