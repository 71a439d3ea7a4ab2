// Finding the program file to start for a bare program name.
#include "platform/win32/internals.hpp"

#include "paths.hpp"

namespace launcher::platform::win32 {

namespace {

// A path that names its drive or share: not relative to a current folder,
// nor to the current drive.
bool isFullPath(std::wstring_view path) {
  switch (parsePathRoot(path).kind) {
  case RootKind::Relative:
  case RootKind::Rooted:
  case RootKind::DriveRelative:
    return false;
  default:
    return true;
  }
}

} // namespace

// Finds a program given by bare name in the system folder, then in the
// folders of PATH, adding ".exe" when the name has none. CreateProcessW's
// own search looks in the launcher's folder and the current folder first,
// where a planted program of the same name would be started instead; this
// one never does (nor in any relative PATH entry).
Result<std::wstring> findProgram(const std::string &name) {
  std::wstring file = toWide(name);
  if (file.find_first_of(L"\\/:") != file.npos)
    return nativePath(name);
  if (file.find(L'.') == file.npos)
    file += L".exe";
  std::vector<std::wstring> dirs;
  wchar_t system[MAX_PATH + 1];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH + 1);
  if (length > 0 && length <= MAX_PATH)
    dirs.emplace_back(system, length);
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(size > 0 ? ::GetEnvironmentVariableW(L"PATH", path.data(), size)
                       : 0);
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find(L';', at);
    if (end == path.npos)
      end = path.size();
    std::wstring dir = path.substr(at, end - at);
    std::erase(dir, L'"');
    if (isFullPath(dir))
      dirs.push_back(std::move(dir));
    at = end + 1;
  }
  for (auto &dir : dirs) {
    if (!isPathSeparator(dir.back()))
      dir += L'\\';
    const std::wstring candidate = dir + file;
    const DWORD attributes = attributesOf(candidate);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      return candidate;
  }
  return std::unexpected(Error{systemMessage(ERROR_FILE_NOT_FOUND)});
}

} // namespace launcher::platform::win32
