// Lexical path handling: pure text functions over paths of either platform.
// `sep` is the separator of the platform the path belongs to ('/' or '\\'),
// so both platforms' rules can be checked on any host. Nothing here touches
// the file system.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// Whether c separates path elements: sep itself, and on '\\' paths '/' too
// (Windows takes either). Works on narrow and wide characters alike.
template <class Char> constexpr bool isPathSeparator(Char c, char sep = '\\') {
  return c == Char(sep) || (sep == '\\' && c == Char('/'));
}

// The kinds of path root. On '/' paths there are only Relative and Rooted.
enum class RootKind {
  Relative,      // "a\b": no root
  Rooted,        // "\a": the root of the current drive ("/a" on '/' paths)
  DriveRelative, // "C:a": the current folder of drive C
  Drive,         // "C:\a"
  Unc,           // "\\server\share\a"
  Verbatim,      // "\\?\C:\a", "\\?\Volume{...}\a": taken as written
  VerbatimUnc,   // "\\?\UNC\server\share\a"
  Device,        // "\\.\C:\a", "\\.\COM1", "//?/C:/a"
  DeviceUnc,     // "\\.\UNC\server\share\a"
};

// The root of a path: its kind, and how many characters of the path it
// spans, the separator that ends it included (0 for a relative path).
//
// On '\\' paths either separator counts, but a Verbatim root begins with
// exactly "\\?\" (any other spelling of it is a Device root). A drive is an
// ASCII letter and ':'. A UNC root spans the server and the share; a device
// or verbatim root the element after the prefix ("C:", "Volume{...}",
// "COM1"), or "UNC" with the server and the share (the name "UNC" in any
// case). Where the path ends early ("\\server", "\\?\C:") the root is what
// there is.
struct PathRoot {
  RootKind kind = RootKind::Relative;
  std::size_t length = 0;
  friend bool operator==(const PathRoot &, const PathRoot &) = default;
};
PathRoot parsePathRoot(std::string_view path, char sep = '\\');
PathRoot parsePathRoot(std::wstring_view path, char sep = '\\');

// Drops empty elements, collapses repeated separators and resolves "." and
// ".." textually. Keeps the root as parsePathRoot reads it, with its
// separators turned into sep and repeated ones after its leading run
// collapsed (the leading run says what kind of root it is); ".." never climbs
// above an absolute root (a UNC share included). On '\\' paths a '/' counts as
// a separator too. An empty result is ".". A relative result whose first
// element would read as a drive ("C:x") starts with ".\\" to stay relative.
std::string normalizePath(std::string_view path, char sep);

// base followed by each element, joined with sep and normalised.
std::string joinPath(char sep, std::string_view base,
                     std::initializer_list<std::string_view> elements);
std::string joinPath(char sep, std::string_view base,
                     const std::vector<std::string> &elements);

// Everything but the last element, normalised; "." when there is no folder
// part (an empty path included), the root itself for a root.
std::string parentDir(std::string_view path, char sep);

// The drive root for an executable at exePath: its folder, or, inside a
// ".app" bundle's "Contents", the folder that holds the bundle.
std::string rootFromExecutable(std::string_view exePath, char sep);

// A location that the system has moved the launcher to on its own.
bool isTranslocated(std::string_view rootDir);

} // namespace launcher
