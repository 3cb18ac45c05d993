/*
 * Cleans, joins and splits paths purely as text, by the rules of a given style, so Windows paths
 * can be handled on any system and the disk is never asked. The functions first set aside the
 * volume, a drive or share, so that ".." and splitting cannot cut into it. Lower-casing of names
 * stands apart and works on UTF-8 bytes.
 */
#include "files/paths.h"

#include <cstdint>
#include <vector>

namespace dravonik::files {
namespace {

bool isSeparator(char c, platform::PathStyle style) {
  return c == '/' || (style == platform::PathStyle::Windows && c == '\\');
}

char separatorOf(platform::PathStyle style) { return style == platform::PathStyle::Windows ? '\\' : '/'; }

// The drive or share a Windows path starts with ("C:", "\\host\share"); "" elsewhere.
std::size_t volumeLength(std::string_view path, platform::PathStyle style) {
  if (style != platform::PathStyle::Windows) return 0;
  // Setting bit 0x20 folds the case of a letter: 'C' (0x43) becomes 'c' (0x63).
  if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) return 2;
  if (path.size() >= 3 && isSeparator(path[0], style) && isSeparator(path[1], style) && !isSeparator(path[2], style)) {
    std::size_t end = 2;
    int parts = 0;
    // Takes two parts, host and share: in "\\host\share\f" the first ends at 6, the second at 12,
    // and 12 is returned. With the host alone the length is the whole text.
    while (end < path.size() && parts < 2) {
      while (end < path.size() && !isSeparator(path[end], style)) end++;
      parts++;
      if (parts < 2 && end < path.size()) end++;
    }
    return end;
  }
  return 0;
}

}  // namespace

std::string CleanPath(std::string_view path, platform::PathStyle style) {
  const char separator = separatorOf(style);
  std::string volume(path.substr(0, volumeLength(path, style)));
  for (char& c : volume) {
    if (isSeparator(c, style)) c = separator;
  }
  const std::string_view rest = path.substr(volume.size());
  // "C:\x" is rooted but "C:x" is not, and the difference is kept in the result.
  const bool rooted = !rest.empty() && isSeparator(rest[0], style);
  std::vector<std::string_view> elements;
  std::size_t position = 0;
  while (position <= rest.size()) {
    std::size_t end = position;
    while (end < rest.size() && !isSeparator(rest[end], style)) end++;
    const std::string_view element = rest.substr(position, end - position);
    position = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // ".." cancels the element before it. With nothing to cancel it is dropped under a root and
      // kept in a relative path, so "/a/../.." gives "/" and "a/../.." gives "..".
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
      }
      continue;
    }
    elements.push_back(element);
  }
  std::string cleaned = volume;
  if (rooted) cleaned += separator;
  for (std::size_t i = 0; i < elements.size(); i++) {
    if (i > 0) cleaned += separator;
    cleaned += elements[i];
  }
  if (cleaned.empty()) return ".";
  return cleaned;
}

std::string JoinClean(std::string_view folder, std::string_view name, platform::PathStyle style) {
  // Two empty parts stay "", where CleanPath alone would give ".".
  if (folder.empty()) return name.empty() ? std::string() : CleanPath(name, style);
  std::string joined(folder);
  joined += separatorOf(style);
  joined += name;
  return CleanPath(joined, style);
}

// Trailing separators are ignored, so "/a/b/" gives "b"; a bare root gives "".
std::string BaseName(std::string_view path, platform::PathStyle style) {
  path.remove_prefix(volumeLength(path, style));
  while (!path.empty() && isSeparator(path.back(), style)) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1], style)) start--;
  return std::string(path.substr(start));
}

// Cuts after the last separator and cleans what is left. A path ending in a separator is therefore
// its own parent: "/a/b/" gives "/a/b". A bare name gives "".
std::string ParentOf(std::string_view path, platform::PathStyle style) {
  const std::size_t volume = volumeLength(path, style);
  std::size_t end = path.size();
  while (end > volume && !isSeparator(path[end - 1], style)) end--;
  if (end == volume) return std::string(path.substr(0, volume));
  return CleanPath(path.substr(0, end), style);
}

std::string CompleteDriveLetter(const std::string& path, platform::PathStyle style) {
  if (style == platform::PathStyle::Windows && path.size() == 1 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z'))
    return path + ":\\";
  return path;
}

std::string DriveName(const std::string& root, platform::PathStyle style) {
  if (style == platform::PathStyle::Windows && root.size() == 3 && root[1] == ':') return root.substr(0, 2);
  return root;
}

namespace {

// Lower case of the letters of Latin-1, Latin Extended-A, Greek and Cyrillic; other code points stay.
char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // These ranges keep the small letter 32 above the capital. 0xD7 is the multiplication sign and
  // 0x3A2 is unassigned, so both are left out.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
    return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F) {
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
  }
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // The top five bits go into the lead byte and the low six into the next: 0xE6 becomes C3 A6.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string LowerCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<std::uint8_t>(name[i]);
    // Two-byte sequences cover every letter changed above; anything else is copied as it is.
    if (byte >= 0xC2 && byte <= 0xDF && i + 1 < name.size() &&
        (static_cast<std::uint8_t>(name[i + 1]) & 0xC0) == 0x80) {
      // Bytes C3 86 decode to (3 << 6) | 6 = 0xC6, which is lowered to 0xE6.
      const char32_t c = ((byte & 0x1F) << 6) | (static_cast<std::uint8_t>(name[i + 1]) & 0x3F);
      appendUtf8(out, lower(c));
      i += 2;
      continue;
    }
    // Bytes of longer or broken sequences pass through one at a time, so invalid UTF-8 neither
    // fails nor changes length.
    out += static_cast<char>(byte < 0x80 ? lower(byte) : byte);
    i++;
  }
  return out;
}

}  // namespace dravonik::files
