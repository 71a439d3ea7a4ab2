// What the tests of the Win32 platform layer share (Windows builds only):
// this very program started again as a child that does what its mode names
// (set in LAUNCHER_WIN32_TEST_CHILD, the child does it and ends before any
// test runs), the reports such a child writes, and links made for the tests
// of links.
#pragma once

#include "platform.hpp"
#include "platform/win32/internals.hpp"
#include "support/wine.hpp"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace launcher::platform::win32_tests {

inline constexpr wchar_t kChildVariable[] = L"LAUNCHER_WIN32_TEST_CHILD";

// The system's own command-line parser (CommandLineToArgvW).
std::vector<std::wstring> parseCommandLine(const wchar_t *line);

void writeAll(HANDLE handle, const std::string &text);

// This program's own path.
std::wstring selfPath();

// Starts this program as a child in mode (see kChildVariable) with input
// and output as its standard handles (inherited), and creation flags;
// whether it started (info then holds its handles).
bool startSelf(const std::string &mode, HANDLE input, HANDLE output,
               DWORD flags, PROCESS_INFORMATION &info);

bool existsW(const std::string &path);
void writeFileW(const std::string &path, const std::string &text);

// A child's report: records "tag\x1fvalue\x1e", so values may hold
// anything but those two.
std::multimap<std::string, std::string> parseReport(const std::string &text);
std::vector<std::string>
valuesOf(const std::multimap<std::string, std::string> &fields,
         const std::string &tag);

// This program as a child that does what mode names. A child's own child
// gets its mode in place of its parent's.
Command childCommand(const std::string &mode);

// Waits for the child, at most a minute; a child that hangs is killed and
// the test fails instead of hanging.
int finish(Child &child);

struct ChildRun {
  int status = -1;
  ExitStatus exit;
  std::multimap<std::string, std::string> report;
};

// Runs the child to its end, its output going to a file; what it reported.
ChildRun runChild(const Command &command);

// Junctions and symbolic links for the tests of links. On Windows they
// are made as such (a symbolic link needs developer mode or the privilege).
// Wine 8 can make neither, but shows a host link to a folder as a directory
// reparse point, so under Wine the host's ln makes those. A host link to a
// file Wine shows as a plain file, and deleting it deletes its target: no
// Windows program can tell, so that case is left to Windows.
enum class LinkKind { junction, directorySymlink, fileSymlink };

bool isReparsePoint(const std::string &path);

// Makes the link as asked (under Wine, a host link to a folder). Whether a
// link (a reparse point) now stands at `link`.
bool makeLink(LinkKind kind, const std::string &link,
              const std::string &target);

} // namespace launcher::platform::win32_tests

namespace launcher::platform {

// What the tests of the layer name without their namespaces.
using namespace win32_tests;
using test::hostPath;
using test::runHost;
using test::underWine;
using win32::toUtf8;
using win32::toWide;

} // namespace launcher::platform
