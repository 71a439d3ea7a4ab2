// libFuzzer target for the lexical path functions of folders.hpp (built with
// LAUNCHER_PATHS_ONLY): normalizePath, joinPath, parentDir and
// rootFromExecutable, for both separators. Besides the sanitizers' own checks
// it asserts:
//
// - normalisation is idempotent and its output is never empty;
// - past its root, the output has no empty element (no repeated, leading or
//   trailing separator), no "." element (but the one that keeps "C:x" of a
//   relative path from reading as a drive), and ".." only as leading
//   elements of a relative path; a '\\' path holds no '/' any more;
// - on '\\' paths, '/' and '\\' spell the same path;
// - joinPath is the normalisation of the joined text, a separator added only
//   where there is none, whichever overload; an element keeps the base's
//   root;
// - parentDir is normalised, and joining it with the last element gives the
//   normalised path back (for any root but a bare drive "C:", whose
//   drive-relative form joinPath does not keep);
// - rootFromExecutable is normalised, is parentDir when there is no bundle,
//   and never ends inside a bundle's "Contents".
//
// Input: the first byte picks the separator and where the rest is split into
// a base and an element; the rest is the path.
#include "folders.hpp"

#include "fuzz_check.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace launcher;

bool isSeparator(char c, char sep) {
  return c == sep || (sep == '\\' && c == '/');
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The root of a path as the header describes it: "/" or "\\", "\\\\" of a
// UNC path, a drive letter "C:" with or without its separator.
std::string_view rootOf(std::string_view path, char sep) {
  if (sep == '\\') {
    if (path.size() >= 2 && isSeparator(path[0], sep) &&
        isSeparator(path[1], sep))
      return path.substr(0, 2);
    if (path.size() >= 2 && path[1] == ':' && isLetter(path[0]))
      return path.substr(0,
                         path.size() >= 3 && isSeparator(path[2], sep) ? 3 : 2);
  }
  if (!path.empty() && isSeparator(path[0], sep))
    return path.substr(0, 1);
  return {};
}

bool isBareDrive(std::string_view root) {
  return root.size() == 2 && root[1] == ':';
}

void checkNormalized(std::string_view path, char sep) {
  FUZZ_CHECK(!path.empty());
  FUZZ_CHECK(normalizePath(path, sep) == path);
  if (sep == '\\')
    FUZZ_CHECK(path.find('/') == std::string_view::npos);
  if (path == ".")
    return;
  const std::string_view root = rootOf(path, sep);
  const bool absolute = !root.empty() && isSeparator(root.back(), sep);
  const std::string_view rest = path.substr(root.size());
  if (rest.empty())
    return;
  bool leading = true;
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    std::size_t end = at;
    while (end < rest.size() && !isSeparator(rest[end], sep))
      ++end;
    const std::string_view element = rest.substr(at, end - at);
    FUZZ_CHECK(!element.empty());
    if (element == ".") {
      // Only to keep a relative path whose next element reads as a drive
      // from becoming one.
      FUZZ_CHECK(first && root.empty() && end < rest.size());
      FUZZ_CHECK(!rootOf(rest.substr(end + 1), sep).empty());
      at = end + 1;
      continue;
    }
    if (element == "..")
      FUZZ_CHECK(leading && !absolute);
    else
      leading = false;
    if (end == rest.size())
      break;
    at = end + 1;
  }
}

// What follows the last separator after the root: the last element as
// written (possibly empty, ".", "..").
std::string_view lastElement(std::string_view path, char sep) {
  const std::size_t rootSize = rootOf(path, sep).size();
  std::size_t at = path.size();
  while (at > rootSize && !isSeparator(path[at - 1], sep))
    --at;
  return path.substr(at);
}

void checkPath(std::string_view input, char sep, std::size_t split) {
  const std::string normal = normalizePath(input, sep);
  checkNormalized(normal, sep);

  if (sep == '\\') {
    std::string slashes(input);
    for (char &c : slashes)
      if (c == '\\')
        c = '/';
    FUZZ_CHECK(normalizePath(slashes, sep) == normal);
  }

  // joinPath: base and one element, both overloads.
  const std::string_view base = input.substr(0, split);
  const std::string_view element = input.substr(split);
  const std::string joined = joinPath(sep, base, {element});
  FUZZ_CHECK(
      joined ==
      joinPath(sep, base, std::vector<std::string>{std::string(element)}));
  // A separator goes between the two only where there is none yet.
  std::string text(base);
  if (!base.empty() && !element.empty() && !isSeparator(base.back(), sep))
    text += sep;
  text += element;
  FUZZ_CHECK(joined == normalizePath(text, sep));
  checkNormalized(joined, sep);
  // An element (that doesn't start with a separator itself) never changes
  // the root of the base; a bare drive "C:" gains its separator.
  const std::string normalBase = normalizePath(base, sep);
  const std::string_view baseRoot = rootOf(normalBase, sep);
  if (!base.empty() && !isBareDrive(baseRoot) &&
      (element.empty() || !isSeparator(element.front(), sep)))
    FUZZ_CHECK(rootOf(joined, sep) == baseRoot);

  // parentDir.
  const std::string parent = parentDir(input, sep);
  checkNormalized(parent, sep);
  if (!isBareDrive(rootOf(input, sep)))
    FUZZ_CHECK(joinPath(sep, parent, {lastElement(input, sep)}) == normal);

  // rootFromExecutable.
  const std::string root = rootFromExecutable(input, sep);
  checkNormalized(root, sep);
  const std::string marker = std::string(".app") + sep + "Contents";
  if (parent.find(marker) == std::string::npos)
    FUZZ_CHECK(root == parent);
  else
    FUZZ_CHECK(root.find(marker) == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  if (size == 0)
    return 0;
  const unsigned selector = data[0];
  const std::string_view input(reinterpret_cast<const char *>(data) + 1,
                               size - 1);
  const char sep = (selector & 1) ? '\\' : '/';
  const std::size_t split =
      input.empty() ? 0 : (selector >> 1) % (input.size() + 1);
  checkPath(input, sep, split);
  return 0;
}
