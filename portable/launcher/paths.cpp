#include "paths.hpp"

namespace launcher {

namespace {

template <class Char> bool isAsciiLetter(Char c) {
  return (c >= Char('a') && c <= Char('z')) ||
         (c >= Char('A') && c <= Char('Z'));
}

template <class Char> Char upper(Char c) {
  return c >= Char('a') && c <= Char('z') ? Char(c - 'a' + 'A') : c;
}

// Where count more elements of path end, from `from` on: runs of
// separators before an element count for nothing, and the one separator
// after the last element belongs to the root.
template <class Char>
std::size_t afterElements(std::basic_string_view<Char> path, std::size_t from,
                          int count, char sep) {
  std::size_t at = from;
  for (int i = 0; i < count; ++i) {
    while (at < path.size() && isPathSeparator(path[at], sep))
      ++at;
    while (at < path.size() && !isPathSeparator(path[at], sep))
      ++at;
  }
  if (at < path.size())
    ++at;
  return at;
}

// "\\?\", "\\.\", "//?/" and the like: two separators, '?' or '.', one more.
template <class Char> bool hasDevicePrefix(std::basic_string_view<Char> path) {
  return path.size() >= 4 && isPathSeparator(path[0], '\\') &&
         isPathSeparator(path[1], '\\') &&
         (path[2] == Char('?') || path[2] == Char('.')) &&
         isPathSeparator(path[3], '\\');
}

template <class Char>
PathRoot parseRoot(std::basic_string_view<Char> path, char sep) {
  const auto isSep = [sep](Char c) { return isPathSeparator(c, sep); };
  if (sep != '\\') {
    if (!path.empty() && isSep(path[0]))
      return {RootKind::Rooted, 1};
    return {RootKind::Relative, 0};
  }

  if (hasDevicePrefix(path)) {
    const bool verbatim = path[0] == Char('\\') && path[1] == Char('\\') &&
                          path[2] == Char('?') && path[3] == Char('\\');
    std::size_t start = 4;
    while (start < path.size() && isSep(path[start]))
      ++start;
    std::size_t end = start;
    while (end < path.size() && !isSep(path[end]))
      ++end;
    const auto name = path.substr(start, end - start);
    const bool unc = name.size() == 3 && upper(name[0]) == Char('U') &&
                     upper(name[1]) == Char('N') &&
                     upper(name[2]) == Char('C') && end < path.size();
    if (unc)
      return {verbatim ? RootKind::VerbatimUnc : RootKind::DeviceUnc,
              afterElements(path, end, 2, sep)};
    return {verbatim ? RootKind::Verbatim : RootKind::Device,
            afterElements(path, 4, 1, sep)};
  }
  if (path.size() >= 2 && isSep(path[0]) && isSep(path[1]))
    return {RootKind::Unc, afterElements(path, 2, 2, sep)};
  if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == Char(':')) {
    if (path.size() >= 3 && isSep(path[2]))
      return {RootKind::Drive, 3};
    return {RootKind::DriveRelative, 2};
  }
  if (!path.empty() && isSep(path[0]))
    return {RootKind::Rooted, 1};
  return {RootKind::Relative, 0};
}

bool isAbsolute(RootKind kind) {
  return kind != RootKind::Relative && kind != RootKind::DriveRelative;
}

// A root that names a share or a device: "\\server\share", "\\?\C:".
bool isNetworkOrDevice(RootKind kind) {
  return kind == RootKind::Unc || kind == RootKind::Verbatim ||
         kind == RootKind::VerbatimUnc || kind == RootKind::Device ||
         kind == RootKind::DeviceUnc;
}

// The root as written, in sep: its leading separators as they are (they
// say what kind of root it is), later runs of separators collapsed.
std::string canonicalRoot(std::string_view root, char sep) {
  std::string text;
  std::size_t i = 0;
  for (; i < root.size() && isPathSeparator(root[i], sep); ++i)
    text += sep;
  for (; i < root.size(); ++i) {
    if (!isPathSeparator(root[i], sep))
      text += root[i];
    else if (text.back() != sep)
      text += sep;
  }
  return text;
}

} // namespace

PathRoot parsePathRoot(std::string_view path, char sep) {
  return parseRoot(path, sep);
}

PathRoot parsePathRoot(std::wstring_view path, char sep) {
  return parseRoot(path, sep);
}

std::string normalizePath(std::string_view path, char sep) {
  const PathRoot root = parsePathRoot(path, sep);
  const bool absolute = isAbsolute(root.kind);
  std::vector<std::string_view> parts;
  std::size_t i = root.length;
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !isPathSeparator(path[j], sep))
      ++j;
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // dropped
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string result = canonicalRoot(path.substr(0, root.length), sep);
  // A relative path whose first element reads as a drive ("a\\..\\C:x")
  // would turn into one when read again: a leading "." keeps it relative.
  if (root.kind == RootKind::Relative && !parts.empty() &&
      parsePathRoot(parts.front(), sep).kind != RootKind::Relative) {
    result += '.';
    result += sep;
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0)
      result += sep;
    result += parts[k];
  }
  // A share or a device alone is named without a trailing separator
  // ("\\server\share"); a root of separators only ("\\") keeps them all.
  if (parts.empty() && isNetworkOrDevice(root.kind) && result.back() == sep &&
      result.find_first_not_of(sep) != std::string::npos)
    result.pop_back();
  if (result.empty())
    return ".";
  return result;
}

namespace {

template <class Elements>
std::string joinElements(char sep, std::string_view base,
                         const Elements &elements) {
  std::string text(base);
  for (const auto &element : elements) {
    if (std::string_view(element).empty())
      continue;
    // A root such as "\\" ends in a separator already: one more would
    // make it the start of a UNC path.
    if (!text.empty() && !isPathSeparator(text.back(), sep))
      text += sep;
    text += element;
  }
  return normalizePath(text, sep);
}

} // namespace

std::string joinPath(char sep, std::string_view base,
                     std::initializer_list<std::string_view> elements) {
  return joinElements(sep, base, elements);
}

std::string joinPath(char sep, std::string_view base,
                     const std::vector<std::string> &elements) {
  return joinElements(sep, base, elements);
}

std::string parentDir(std::string_view path, char sep) {
  const std::size_t rootLength = parsePathRoot(path, sep).length;
  std::size_t end = path.size();
  while (end > rootLength && !isPathSeparator(path[end - 1], sep))
    --end;
  const std::string_view folder = path.substr(0, end);
  if (folder.empty())
    return ".";
  return normalizePath(folder, sep);
}

std::string rootFromExecutable(std::string_view exePath, char sep) {
  std::string dir = parentDir(exePath, sep);
  const std::string marker = std::string(".app") + sep + "Contents";
  const auto at = dir.find(marker);
  if (at == std::string::npos)
    return dir;
  return parentDir(std::string_view(dir).substr(0, at + 4), sep);
}

bool isTranslocated(std::string_view rootDir) {
  return rootDir.find("AppTranslocation") != std::string_view::npos;
}

} // namespace launcher
