// The running executable's own path.
#include "platform/win32/internals.hpp"

#include "paths.hpp"

#include <vector>

namespace launcher::platform {

using win32::Handle;
using win32::stripVerbatimPrefix;
using win32::toUtf8;

namespace win32 {

namespace {

std::vector<std::wstring_view> elementsOf(std::wstring_view path) {
  std::vector<std::wstring_view> elements;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= path.size(); ++at) {
    if (at < path.size() && !isPathSeparator(path[at]))
      continue;
    if (at > start)
      elements.push_back(path.substr(start, at - start));
    start = at + 1;
  }
  return elements;
}

// Names compared as the file systems of Windows compare them.
bool sameName(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

} // namespace

std::optional<std::wstring> pathOnStartDrive(std::wstring_view module,
                                             std::wstring_view final) {
  const PathRoot moduleRoot = parsePathRoot(module);
  if (moduleRoot.kind != RootKind::Drive)
    return std::nullopt;
  const PathRoot finalRoot = parsePathRoot(final);
  switch (finalRoot.kind) {
  case RootKind::Relative:
  case RootKind::Rooted:
  case RootKind::DriveRelative:
    return std::nullopt;
  case RootKind::Drive:
    if (sameName(final.substr(0, 1), module.substr(0, 1)))
      return std::nullopt; // one drive: any difference is a link
    break;
  default:
    break;
  }
  const auto below = elementsOf(module.substr(moduleRoot.length));
  const auto finalBelow = elementsOf(final.substr(finalRoot.length));
  if (below.empty() || below.size() > finalBelow.size())
    return std::nullopt;
  const std::size_t skipped = finalBelow.size() - below.size();
  std::wstring kept(module.substr(0, 2));
  for (std::size_t i = 0; i < below.size(); ++i) {
    if (!sameName(below[i], finalBelow[skipped + i]))
      return std::nullopt;
    kept += L'\\';
    kept += finalBelow[skipped + i];
  }
  return kept;
}

} // namespace win32

namespace {

// GetModuleFileNameW truncates silently at the buffer size, so grow the
// buffer until the name fits.
std::wstring moduleFileName() {
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(
        nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (length == 0)
      return {};
    if (length < module.size()) {
      module.resize(length);
      return module;
    }
    if (module.size() >= 65536)
      return {};
    module.resize(module.size() * 2);
  }
}

// The path with its short (8.3) elements in long form, links and drives
// left as they are; the path itself when the system can't tell.
std::wstring longPathOf(const std::wstring &path) {
  DWORD size = ::GetLongPathNameW(path.c_str(), nullptr, 0);
  while (size > 0) {
    std::wstring longPath(size, L'\0');
    const DWORD length =
        ::GetLongPathNameW(path.c_str(), longPath.data(), size);
    if (length == 0)
      break;
    if (length < size) {
      longPath.resize(length);
      return longPath;
    }
    size = length;
  }
  return path;
}

// The final path of an open file, verbatim prefix stripped; empty when the
// file system driver can't name it.
std::wstring finalPathOf(HANDLE file) {
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD size = ::GetFinalPathNameByHandleW(file, nullptr, 0, flags);
  while (size > 0) {
    std::wstring final(size, L'\0');
    const DWORD length =
        ::GetFinalPathNameByHandleW(file, final.data(), size, flags);
    if (length == 0)
      break;
    if (length < size) {
      final.resize(length);
      return stripVerbatimPrefix(final);
    }
    size = length;
  }
  return {};
}

std::wstring folderOf(const std::wstring &path) {
  const auto at = path.find_last_of(L"\\/");
  return at == std::wstring::npos ? std::wstring() : path.substr(0, at + 1);
}

// Whether two paths name one folder: the same volume and file id.
bool sameFolder(const std::wstring &a, const std::wstring &b) {
  BY_HANDLE_FILE_INFORMATION info[2]{};
  const std::wstring *paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    Handle folder(::CreateFileW(
        win32::nativePath(toUtf8(*paths[i])).c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder.valid() ||
        !::GetFileInformationByHandle(folder.get(), &info[i]))
      return false;
  }
  return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
         info[0].nFileIndexLow == info[1].nFileIndexLow;
}

} // namespace

std::expected<std::string, UnresolvedExecutable> executablePath() {
  const std::wstring module = moduleFileName();
  if (module.empty())
    return std::unexpected(UnresolvedExecutable{
        .error = win32::lastError("GetModuleFileNameW", {}), .shownPath = {}});
  // The loader's name keeps the case and the short (8.3) elements it was
  // started with, and any links on the way; the open file's final path has
  // every element as stored, but names a substituted drive by its target
  // folder and a mapped drive by its share. The drive the user started from
  // is kept where the two name the same folders; a link elsewhere takes the
  // final path.
  Handle file(::CreateFileW(
      module.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  const std::wstring final = file.valid() ? finalPathOf(file.get()) : L"";
  // Some file system drivers can't name an open file; the loader's name is
  // a full path all the same.
  if (final.empty())
    return toUtf8(stripVerbatimPrefix(module));
  const auto kept =
      win32::pathOnStartDrive(longPathOf(stripVerbatimPrefix(module)), final);
  if (kept && sameFolder(folderOf(*kept), folderOf(final)))
    return toUtf8(*kept);
  return toUtf8(final);
}

} // namespace launcher::platform
