#include "folders.hpp"

#include <algorithm>
#include <cctype>

namespace launcher {

namespace {

bool isSeparator(char c, char sep) {
  return c == sep || (sep == '\\' && c == '/');
}

// Splits off the root of path: "/", "\\", "\\\\" (UNC), "C:" or "C:\\".
std::string_view rootOf(std::string_view path, char sep) {
  if (sep == '\\') {
    if (path.size() >= 2 && isSeparator(path[0], sep) &&
        isSeparator(path[1], sep))
      return path.substr(0, 2);
    if (path.size() >= 2 && path[1] == ':' &&
        std::isalpha(static_cast<unsigned char>(path[0]))) {
      if (path.size() >= 3 && isSeparator(path[2], sep))
        return path.substr(0, 3);
      return path.substr(0, 2);
    }
  }
  if (!path.empty() && isSeparator(path[0], sep))
    return path.substr(0, 1);
  return {};
}

std::string canonicalRoot(std::string_view root, char sep) {
  std::string text(root);
  std::replace_if(
      text.begin(), text.end(), [sep](char c) { return isSeparator(c, sep); },
      sep);
  return text;
}

} // namespace

std::string normalizePath(std::string_view path, char sep) {
  const std::string_view root = rootOf(path, sep);
  const bool absolute = !root.empty() && isSeparator(root.back(), sep);
  std::vector<std::string_view> parts;
  std::size_t i = root.size();
  while (i < path.size()) {
    std::size_t j = i;
    while (j < path.size() && !isSeparator(path[j], sep))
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
  std::string result = canonicalRoot(root, sep);
  // A relative path whose first element reads as a drive ("a\\..\\C:x")
  // would turn into one when read again: a leading "." keeps it relative.
  if (root.empty() && !parts.empty() && !rootOf(parts.front(), sep).empty()) {
    result += '.';
    result += sep;
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0)
      result += sep;
    result += parts[k];
  }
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
    if (!text.empty() && !isSeparator(text.back(), sep))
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
  const std::string_view root = rootOf(path, sep);
  std::size_t end = path.size();
  while (end > root.size() && !isSeparator(path[end - 1], sep))
    --end;
  std::string_view folder = path.substr(0, end);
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

#ifndef LAUNCHER_PATHS_ONLY

std::string bundleRoot() {
  return rootFromExecutable(platform::executablePath(),
                            platform::kPathSeparator);
}

bool writable(const std::string &dir) {
  if (!platform::makeDirs(dir))
    return false;
  const std::string probe =
      joinPath(platform::kPathSeparator, dir, {".write-test"});
  bool wrote = false;
  {
    auto file = platform::createTruncate(probe, 0644);
    if (!file)
      return false;
    wrote = !platform::writeFile(*file, "ok").error;
  } // closed before the delete, which Windows needs
  (void)platform::removeFile(probe);
  return wrote;
}

std::string runtimeDirOf(const std::string &rootDir,
                         const platform::RuntimeLayout &layout, char sep) {
  return joinPath(sep, rootDir, layout.runtimeDir);
}

std::string chooseLogDir(const std::string &rootDir,
                         const TempDirQuery &tempDirQuery) {
  const char sep = platform::kPathSeparator;
  const std::string onDrive = joinPath(sep, rootDir, {"logs"});
  if (writable(onDrive))
    return onDrive;
  const auto tempDir = tempDirQuery();
  if (!tempDir)
    return {};
  const std::string fallback = joinPath(sep, *tempDir, {"TorvanelPLM-logs"});
  (void)platform::makeDirs(fallback);
  return fallback;
}

SessionChoice chooseSessionDir(const std::string &rootDir,
                               const TempDirQuery &tempDirQuery) {
  const char sep = platform::kPathSeparator;
  const std::string onDrive = joinPath(sep, rootDir, {"session-data"});
  if (writable(onDrive))
    return {.sessionDir = onDrive, .readOnly = false};
  const auto tempDir = tempDirQuery();
  return {.sessionDir =
              tempDir ? joinPath(sep, *tempDir, {"TorvanelPLM-session"}) : "",
          .readOnly = true};
}

void resetDatabaseDir(const std::string &dbDir) {
  if (dbDir.empty())
    return;
  (void)platform::removeTree(dbDir);
  (void)platform::makeDirs(dbDir);
}

ProgramPaths programPaths(const std::string &runtimeDir,
                          const platform::RuntimeLayout &layout, char sep) {
  return {.database = joinPath(sep, runtimeDir, layout.database),
          .interpreter = joinPath(sep, runtimeDir, layout.interpreter)};
}

#endif

} // namespace launcher
