// Removing trees with links in them (removal.cpp, entries.cpp).
#include "platform.hpp"
#include "platform/win32/internals.hpp"
#include "support/fixture.hpp"
#include "support/win32_layer.hpp"
#include "support/wine.hpp"

// Order matters: winsock2.h before windows.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::platform {
namespace {

// Plants links that lead out of a folder tree, has removeTree take the tree away, and checks that
// what the links point to is still there. Both tests run once for each link kind in the list at
// the end, and are skipped where makeLink can't make that kind. The outcome splits on underWine():
// there the tests expect removeTree to report a failure, elsewhere to leave nothing of the tree.
class RemoveTreeLinks : public ::testing::TestWithParam<LinkKind> {};

TEST_P(RemoveTreeLinks, RemovesTheLinkAndNeverWhatItPointsTo) {
  test::TempDir scratch;
  const std::string outside = scratch / "outside";
  ASSERT_TRUE(makeDirs(outside + "\\inner"));
  writeFileW(outside + "\\keep.txt", "keep");
  writeFileW(outside + "\\inner\\keep-too.txt", "keep");
  const std::string tree = scratch / "tree";
  ASSERT_TRUE(makeDirs(tree + "\\sub"));
  writeFileW(tree + "\\sub\\own.txt", "own");
  // A file symlink needs a file as its target. The two folder kinds point at outside itself, so a
  // removal that went through them would reach keep.txt and inner.
  const bool file = GetParam() == LinkKind::fileSymlink;
  const std::string target = file ? outside + "\\keep.txt" : outside;
  // One link at the top of the tree, one deeper down.
  if (!makeLink(GetParam(), tree + "\\link", target) ||
      !makeLink(GetParam(), tree + "\\sub\\link", target))
    GTEST_SKIP() << "this system can't make such a link here";

  const auto removed = removeTree(tree);

  EXPECT_TRUE(existsW(outside + "\\keep.txt"));
  EXPECT_TRUE(existsW(outside + "\\inner\\keep-too.txt"));
  // Expected under Wine too: a link that can't be removed must not keep the files beside it from
  // going.
  EXPECT_FALSE(existsW(tree + "\\sub\\own.txt"));
  if (underWine()) {
    // Wine can't remove a host folder link through any Win32 call: the
    // link stays and the failure is reported, naming it.
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().text.find("RemoveDirectoryW"), std::string::npos)
        << removed.error().text;
    EXPECT_NE(removed.error().text.find("link"), std::string::npos)
        << removed.error().text;
  } else {
    EXPECT_TRUE(removed) << removed.error().text;
    EXPECT_FALSE(existsW(tree));
  }
}

// Here the path handed to removeTree is itself the link, so the first step already has to tell a
// link from a folder.
TEST_P(RemoveTreeLinks, ALinkGivenAsTheTreeIsRemovedAlone) {
  test::TempDir scratch;
  const std::string outside = scratch / "outside";
  ASSERT_TRUE(makeDirs(outside));
  writeFileW(outside + "\\keep.txt", "keep");
  const bool file = GetParam() == LinkKind::fileSymlink;
  const std::string link = scratch / "link";
  if (!makeLink(GetParam(), link, file ? outside + "\\keep.txt" : outside))
    GTEST_SKIP() << "this system can't make such a link here";

  const auto removed = removeTree(link);

  EXPECT_TRUE(existsW(outside + "\\keep.txt"));
  if (underWine()) {
    EXPECT_FALSE(removed);
  } else {
    EXPECT_TRUE(removed) << removed.error().text;
    EXPECT_FALSE(existsW(link));
  }
}

INSTANTIATE_TEST_SUITE_P(Win32Files, RemoveTreeLinks,
                         ::testing::Values(LinkKind::junction,
                                           LinkKind::directorySymlink,
                                           LinkKind::fileSymlink),
                         [](const ::testing::TestParamInfo<LinkKind> &kind) {
                           // The returned text ends the test's name, as in
                           // Win32Files/RemoveTreeLinks.ALinkGivenAsTheTreeIsRemovedAlone/Junction.
                           // GoogleTest wants these names unique and made of letters, digits and
                           // underscores.
                           switch (kind.param) {
                           case LinkKind::junction:
                             return "Junction";
                           case LinkKind::directorySymlink:
                             return "DirectorySymlink";
                           case LinkKind::fileSymlink:
                             return "FileSymlink";
                           }
                           return "Unknown";
                         });

} // namespace
} // namespace launcher::platform
