#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

// Path spelling for the file manager, by the rules of one system: on Windows "/" and "\" both separate and are
// written "\", and a path may start with a drive ("C:") or a share ("\\host\share").
namespace dravonik::files {

// The path with repeated separators collapsed and "." and ".." elements resolved; "" becomes ".".
std::string CleanPath(std::string_view path, platform::PathStyle style);

// A folder and a name joined with the separator, cleaned.
std::string JoinClean(std::string_view folder, std::string_view name, platform::PathStyle style);

// The last element of a path ("" for a root).
std::string BaseName(std::string_view path, platform::PathStyle style);

// The folder part of a path; "" when it has none.
std::string ParentOf(std::string_view path, platform::PathStyle style);

// The drive root a one-letter path names on Windows ("d" gives "d:\"); on other systems and for any other path,
// the path itself.
std::string CompleteDriveLetter(const std::string& path, platform::PathStyle style);

// The name a drive root is listed under: "C:" for "C:\", the root itself elsewhere.
std::string DriveName(const std::string& root, platform::PathStyle style);

// Names compared as the file manager sorts them: lower case, then byte order.
std::string LowerCase(std::string_view name);

}  // namespace dravonik::files
