#pragma once

#include <map>
#include <string>
#include <vector>

namespace dravonik {

// Boolean command-line flags with the usual syntax: -name or --name, optionally =true/=false (and the other spellings
// 1, t, T, TRUE, True, 0, f, F, FALSE, False); "--" or the first argument that is not a flag ends the flags.
class FlagSet {
 public:
  enum class Outcome {
    Parsed,
    HelpRequested,  // -h or -help when "help" is not defined: `message` holds the flag list
    Invalid,        // `message` holds the error line and the flag list
  };
  struct ParseResult {
    Outcome outcome = Outcome::Parsed;
    std::string message;
    std::vector<std::string> rest;  // arguments after the flags
  };

  explicit FlagSet(std::string programName) : programName_(std::move(programName)) {}

  void Bool(const std::string& name, const std::string& usage);
  bool Get(const std::string& name) const;

  ParseResult Parse(const std::vector<std::string>& arguments);

  // "Usage of <program>:" and every flag in name order with its help text.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    bool value = false;
  };
  std::string programName_;
  std::map<std::string, Flag> flags_;
};

}  // namespace dravonik
