/*
 * Turns command-line words into boolean flags held in a map from name to help text and value.
 * Flags are registered with Bool first, then Parse walks the arguments and writes values straight
 * into that map, and Get reads them afterwards. Errors and help requests come back in the result
 * together with the text of Usage instead of being printed.
 */
#include "app/flags.h"

#include <array>

#include "base/format.h"

namespace dravonik {
namespace {

// Leaves value untouched when no spelling matches, so a failed parse keeps the flag's earlier
// state.
bool parseBool(const std::string& text, bool& value) {
  static constexpr std::array<const char*, 6> yes = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<const char*, 6> no = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* word : yes)
    if (text == word) return value = true, true;
  for (const char* word : no)
    if (text == word) return value = false, true;
  return false;
}

// A double-quoted, escaped rendering of a text.
std::string quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // escaped like control characters; with it UTF-8 text passes unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

// Registering a name again replaces its help text and sets its value back to false.
void FlagSet::Bool(const std::string& name, const std::string& usage) { flags_[name] = Flag{usage, false}; }

bool FlagSet::Get(const std::string& name) const {
  const auto found = flags_.find(name);
  return found != flags_.end() && found->second.value;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", programName_);
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A one-letter flag such as -x makes 4 characters with its indent and keeps its help on the
    // same line; -install makes 10 and gets a new line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (const char c : flag.usage) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    out += line + "\n";
  }
  return out;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& arguments) {
  ParseResult result;
  const auto fail = [&](const std::string& error) {
    result.outcome = Outcome::Invalid;
    result.message = error + "\n" + Usage();
    return result;
  };

  size_t index = 0;
  for (; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    // A lone dash, an empty string and a plain word end the flags and stay in the rest.
    if (argument.size() < 2 || argument[0] != '-') break;
    size_t dashes = 1;
    if (argument[1] == '-') {
      dashes = 2;
      if (argument.size() == 2) {  // "--" ends the flags
        ++index;
        break;
      }
    }
    std::string name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + argument);

    bool hasValue = false;
    std::string value;
    // Splits at the first equals sign, so -a=b=c gives the name a and the value b=c. The value is
    // copied before the name is cut.
    if (const auto equals = name.find('=', 1); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      hasValue = true;
    }

    const auto found = flags_.find(name);
    if (found == flags_.end()) {
      if (name == "help" || name == "h") {
        result.outcome = Outcome::HelpRequested;
        result.message = Usage();
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      // A bare flag does not take the next argument: -install false sets install to true and
      // leaves false in the rest.
      found->second.value = true;
    } else if (!parseBool(value, found->second.value)) {
      return fail(fmt::format("invalid boolean value {} for -{}: parse error", quote(value), name));
    }
  }
  result.rest.assign(arguments.begin() + static_cast<std::ptrdiff_t>(index), arguments.end());
  return result;
}

}  // namespace dravonik
