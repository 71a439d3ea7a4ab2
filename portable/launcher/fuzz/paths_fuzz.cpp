// libFuzzer target for the lexical path functions of paths.hpp:
// parsePathRoot, normalizePath, joinPath, parentDir and rootFromExecutable,
// for both separators. Besides the sanitizers' own checks it asserts:
//
// - the root parser's invariants (see checkRoot);
// - normalisation is idempotent and its output is never empty;
// - past its root, the output has no empty element (no repeated, leading or
//   trailing separator), no "." element (but the one that keeps "C:x" of a
//   relative path from reading as a drive), and ".." only as leading
//   elements of a relative path; a '\\' path holds no '/' any more;
// - on '\\' paths, '/' and '\\' spell the same path;
// - joinPath is the normalisation of the joined text, a separator added only
//   where there is none, whichever overload; an element only extends
//   the base's root, and keeps a drive's or a rooted path's as it is;
// - parentDir is normalised, and joining it with the last element gives the
//   normalised path back (for any root but a bare drive "C:", whose
//   drive-relative form joinPath does not keep);
// - rootFromExecutable is normalised, is parentDir when there is no bundle,
//   and never ends inside a bundle's "Contents".
//
// Input: the first byte picks the separator and where the rest is split into
// a base and an element; the rest is the path.
#include "paths.hpp"

#include "fuzz_check.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace launcher;

std::string_view rootOf(std::string_view path, char sep) {
  return path.substr(0, parsePathRoot(path, sep).length);
}

std::string_view withoutTrailingSeparator(std::string_view root, char sep) {
  if (!root.empty() && isPathSeparator(root.back(), sep))
    root.remove_suffix(1);
  return root;
}

bool isAbsolute(RootKind kind) {
  return kind != RootKind::Relative && kind != RootKind::DriveRelative;
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The root parser: the root is a prefix of the path and the root of itself;
// the narrow and the wide parse agree; a relative path has none; either
// separator spells the same root on '\\' paths (a verbatim prefix spelled
// with '/' is a device root of the same length).
void checkRoot(std::string_view path, char sep) {
  const PathRoot root = parsePathRoot(path, sep);
  FUZZ_CHECK(root.length <= path.size());
  FUZZ_CHECK((root.kind == RootKind::Relative) == (root.length == 0));
  FUZZ_CHECK(parsePathRoot(path.substr(0, root.length), sep) == root);
  const std::wstring wide(path.begin(), path.end());
  FUZZ_CHECK(parsePathRoot(wide, sep) == root);
  if (sep == '/') {
    FUZZ_CHECK(root.kind == RootKind::Relative ||
               root.kind == RootKind::Rooted);
    return;
  }
  switch (root.kind) {
  case RootKind::Relative:
    FUZZ_CHECK(path.empty() || !isPathSeparator(path[0], sep));
    break;
  case RootKind::Rooted:
    FUZZ_CHECK(root.length == 1);
    break;
  case RootKind::DriveRelative:
  case RootKind::Drive:
    FUZZ_CHECK(isLetter(path[0]) && path[1] == ':');
    FUZZ_CHECK(root.length == (root.kind == RootKind::Drive ? 3u : 2u));
    break;
  case RootKind::Unc:
    FUZZ_CHECK(root.length >= 2);
    break;
  case RootKind::Verbatim:
  case RootKind::VerbatimUnc:
    FUZZ_CHECK(path.starts_with("\\\\?\\"));
    break;
  case RootKind::Device:
  case RootKind::DeviceUnc:
    FUZZ_CHECK(root.length >= 4 && (path[2] == '?' || path[2] == '.'));
    break;
  }
  std::string slashes(path);
  for (char &c : slashes)
    if (c == '\\')
      c = '/';
  const PathRoot slashed = parsePathRoot(slashes, sep);
  FUZZ_CHECK(slashed.length == root.length);
  if (root.kind == RootKind::Verbatim)
    FUZZ_CHECK(slashed.kind == RootKind::Device);
  else if (root.kind == RootKind::VerbatimUnc)
    FUZZ_CHECK(slashed.kind == RootKind::DeviceUnc);
  else
    FUZZ_CHECK(slashed.kind == root.kind);
}

void checkNormalized(std::string_view path, char sep) {
  FUZZ_CHECK(!path.empty());
  FUZZ_CHECK(normalizePath(path, sep) == path);
  if (sep == '\\')
    FUZZ_CHECK(path.find('/') == std::string_view::npos);
  if (path == ".")
    return;
  const std::string_view root = rootOf(path, sep);
  const bool absolute = isAbsolute(parsePathRoot(path, sep).kind);
  const std::string_view rest = path.substr(root.size());
  if (rest.empty())
    return;
  bool leading = true;
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    std::size_t end = at;
    while (end < rest.size() && !isPathSeparator(rest[end], sep))
      ++end;
    const std::string_view element = rest.substr(at, end - at);
    FUZZ_CHECK(!element.empty());
    if (element == ".") {
      // Only to keep a relative path whose next element reads as a drive
      // from becoming one.
      FUZZ_CHECK(first && root.empty() && end < rest.size());
      FUZZ_CHECK(parsePathRoot(rest.substr(end + 1), sep).kind !=
                 RootKind::Relative);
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
  while (at > rootSize && !isPathSeparator(path[at - 1], sep))
    --at;
  return path.substr(at);
}

void checkPath(std::string_view input, char sep, std::size_t split) {
  checkRoot(input, sep);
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
  if (!base.empty() && !element.empty() && !isPathSeparator(base.back(), sep))
    text += sep;
  text += element;
  FUZZ_CHECK(joined == normalizePath(text, sep));
  checkNormalized(joined, sep);
  // An element (that doesn't start with a separator itself) only ever
  // extends the root of the base (a bare drive "C:" gains its separator, a
  // server its share); a drive or a root of the current drive stays as it is.
  // (A share or a device alone is named without its trailing separator.)
  const std::string normalBase = normalizePath(base, sep);
  const std::string_view baseRoot = rootOf(normalBase, sep);
  const RootKind baseKind = parsePathRoot(normalBase, sep).kind;
  if (!base.empty() &&
      (element.empty() || !isPathSeparator(element.front(), sep))) {
    FUZZ_CHECK(withoutTrailingSeparator(rootOf(joined, sep), sep)
                   .starts_with(withoutTrailingSeparator(baseRoot, sep)));
    if (baseKind == RootKind::Relative || baseKind == RootKind::Rooted ||
        baseKind == RootKind::Drive)
      FUZZ_CHECK(rootOf(joined, sep) == baseRoot);
  }

  // parentDir.
  const std::string parent = parentDir(input, sep);
  checkNormalized(parent, sep);
  if (parsePathRoot(input, sep).kind != RootKind::DriveRelative)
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
