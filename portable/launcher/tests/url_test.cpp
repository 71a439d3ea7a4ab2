// The URL parser and redirect resolution, as tables.
#include "support/checks.hpp"
#include "url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace launcher {
namespace {

using test::contains;

// ---------------------------------------------------------------------------
// URL parser

struct UrlCase {
  std::string input;
  // Only host, port and path are listed, as these are the parts that an accepted URL is compared
  // by.
  std::optional<HttpUrl> expected; // nothing: an error
  // The default lets rows that expect a URL leave it out. Rows that expect an error name a
  // fragment, so the rest of the message may change freely.
  std::string errorPart = {};      // part of the error text
};

TEST(HttpUrlTest, ParsesAsTheTableSays) {
  // The accepted rows pin the normal form: scheme and host match in any case, a missing port is
  // 80, the fragment goes, and the query stays in path. Dot segments are resolved before the "?"
  // alone: "/a/./b/../c" loses "." and then "b" with "..", giving "/a/c", while "/a?b/../c" stays.
  // Escapes such as "%41" are not decoded. Port 65535 passes and 65536 does not; "00080" reads as
  // 80.
  const std::vector<UrlCase> cases = {
      {"http://127.0.0.1:8765/api/portable/info",
       HttpUrl{"127.0.0.1", 8765, "/api/portable/info"}},
      {"http://localhost:8080", HttpUrl{"localhost", 8080, "/"}},
      {"http://127.0.0.1", HttpUrl{"127.0.0.1", 80, "/"}},
      {"http://127.0.0.1/", HttpUrl{"127.0.0.1", 80, "/"}},
      {"HTTP://LocalHost:1/x?y=1#frag", HttpUrl{"localhost", 1, "/x?y=1"}},
      {"http://127.0.0.1:65535?q", HttpUrl{"127.0.0.1", 65535, "/?q"}},
      {"http://127.0.0.1:8#f", HttpUrl{"127.0.0.1", 8, "/"}},
      {"http://127.0.0.1:00080/", HttpUrl{"127.0.0.1", 80, "/"}},
      {"http://127.0.0.1:8/a/./b/../c", HttpUrl{"127.0.0.1", 8, "/a/c"}},
      {"http://127.0.0.1:8/a/../../..", HttpUrl{"127.0.0.1", 8, "/"}},
      {"http://127.0.0.1:8/a?b/../c", HttpUrl{"127.0.0.1", 8, "/a?b/../c"}},
      {"http://127.0.0.1:8/%41%20b", HttpUrl{"127.0.0.1", 8, "/%41%20b"}},
      {"https://127.0.0.1/", std::nullopt, "https"},
      {"HTTPS://localhost:8443/", std::nullopt, "https"},
      {"ftp://127.0.0.1/", std::nullopt, "not an http"},
      {"127.0.0.1:80/", std::nullopt, "not an http"},
      {"", std::nullopt, "not an http"},
      {"http:/127.0.0.1/", std::nullopt, "//"},
      {"http://example.com/", std::nullopt, "not loopback"},
      {"http://127.0.0.2/", std::nullopt, "not loopback"},
      {"http://127.1/", std::nullopt, "not loopback"},
      {"http://localhost./", std::nullopt, "not loopback"},
      {"http://0.0.0.0:80/", std::nullopt, "not loopback"},
      {"http://[::1]:80/", std::nullopt, "IPv6"},
      {"http://user@127.0.0.1/", std::nullopt, "user info"},
      {"http://127.0.0.1@example.com/", std::nullopt, "user info"},
      {"http://:80/", std::nullopt, "no host"},
      {"http:///x", std::nullopt, "no host"},
      {"http://127.0.0.1:/", std::nullopt, "empty port"},
      {"http://127.0.0.1:0/", std::nullopt, "out of range"},
      {"http://127.0.0.1:65536/", std::nullopt, "out of range"},
      {"http://127.0.0.1:99999999999999999999/", std::nullopt, "out of range"},
      {"http://127.0.0.1:8a/", std::nullopt, "not a number"},
      {"http://127.0.0.1:-1/", std::nullopt, "not a number"},
      {"http://127.0.0.1:+8/", std::nullopt, "not a number"},
      {"http://127.0.0.1/a b", std::nullopt, "space"},
      {"http://127.0.0.1/\r\nX-Injected: 1", std::nullopt, "control"},
      {"http://127.0.0.1/caf\xc3\xa9", std::nullopt, "non-ASCII"},
  };
  for (const auto &c : cases) {
    // Puts the input into each failure message of this round, since the compared parts alone would
    // not tell which row failed.
    SCOPED_TRACE("URL: " + c.input);
    const auto url = parseHttpUrl(c.input);
    if (c.expected) {
      // Must be fatal, as the lines below dereference url. The streamed error() is evaluated on
      // failure alone, when there is an error to read.
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(url->host, c.expected->host);
      EXPECT_EQ(url->port, c.expected->port);
      EXPECT_EQ(url->path, c.expected->path);
    } else {
      // The mirror image: a URL accepted by mistake has no error, so the failure shows what it was
      // parsed to.
      ASSERT_FALSE(url) << url->text();
      EXPECT_TRUE(contains(url.error(), c.errorPart)) << url.error();
    }
  }
}

// text() must write a form that the parser reads back to an equal value, or a URL passed on as
// text would change on the way.
TEST(HttpUrlTest, TextAlwaysNamesThePortAndParsesBack) {
  for (const std::string input :
       {"http://localhost", "http://127.0.0.1:8765/a/b?c=d",
        "HTTP://LOCALHOST:9//double//slash"}) {
    const auto url = parseHttpUrl(input);
    ASSERT_TRUE(url) << url.error();
    const auto again = parseHttpUrl(url->text());
    ASSERT_TRUE(again) << again.error();
    // Compares whole values, so text() may not lose any part that the comparison looks at.
    EXPECT_EQ(*again, *url) << url->text();
  }
  // The round trip would also hold if text() left out port 80. This fixes the written form: the
  // default port and the root path are both spelled out.
  EXPECT_EQ(parseHttpUrl("http://localhost")->text(), "http://localhost:80/");
}

// ---------------------------------------------------------------------------
// Redirect resolution

struct RedirectCase {
  std::string location;
  std::string expected; // the resolved URL's text, or "" for an error
  std::string errorPart = {};
};

TEST(HttpRedirectTest, ResolvesAsTheTableSays) {
  // The path has two folders, a last segment and a query, so each kind of reference replaces a
  // different part: "d" replaces "c?q" and gives "/a/b/d", "?y" keeps "c" and gives "/a/b/c?y",
  // and "#f" keeps both.
  const auto base = parseHttpUrl("http://127.0.0.1:8000/a/b/c?q");
  ASSERT_TRUE(base);
  // In "g;x=1/../y" the parameter belongs to its segment, so ".." removes "g;x=1" whole and leaves
  // "/a/b/y". "./a:b" needs its "./", since a bare "a:b" would read as a URL with scheme "a"; in
  // "d/a:b" the colon comes after a slash and starts no scheme.
  const std::vector<RedirectCase> cases = {
      // Absolute http URLs, any loopback port.
      {"http://localhost:9000/p", "http://localhost:9000/p"},
      {"HTTP://127.0.0.1:1", "http://127.0.0.1:1/"},
      {"http://127.0.0.1:8000/x/../y", "http://127.0.0.1:8000/y"},
      // Network-path reference.
      {"//localhost:9/z", "http://localhost:9/z"},
      {"//127.0.0.1/z", "http://127.0.0.1:80/z"},
      // Absolute paths.
      {"/x", "http://127.0.0.1:8000/x"},
      {"/", "http://127.0.0.1:8000/"},
      {"/x?y#z", "http://127.0.0.1:8000/x?y"},
      {"/./x/../y/.", "http://127.0.0.1:8000/y/"},
      {"/../../x", "http://127.0.0.1:8000/x"},
      // Relative references (RFC 3986 section 5.4 style).
      {"d", "http://127.0.0.1:8000/a/b/d"},
      {"./d", "http://127.0.0.1:8000/a/b/d"},
      {"d/", "http://127.0.0.1:8000/a/b/d/"},
      {".", "http://127.0.0.1:8000/a/b/"},
      {"./", "http://127.0.0.1:8000/a/b/"},
      {"..", "http://127.0.0.1:8000/a/"},
      {"../d", "http://127.0.0.1:8000/a/d"},
      {"../..", "http://127.0.0.1:8000/"},
      {"../../../../d", "http://127.0.0.1:8000/d"},
      {"g;x=1/../y", "http://127.0.0.1:8000/a/b/y"},
      {"d?x#y", "http://127.0.0.1:8000/a/b/d?x"},
      {"?y", "http://127.0.0.1:8000/a/b/c?y"},
      {"#f", "http://127.0.0.1:8000/a/b/c?q"},
      {"./a:b", "http://127.0.0.1:8000/a/b/a:b"},
      {"d/a:b", "http://127.0.0.1:8000/a/b/d/a:b"},
      // Errors.
      {"", "", "empty"},
      {"https://127.0.0.1:8443/", "", "https"},
      {"HTTPS://localhost/", "", "https"},
      {"ftp://127.0.0.1/", "", "ftp"},
      {"mailto:someone", "", "mailto"},
      {"http://example.com/", "", "not loopback"},
      {"//example.com/x", "", "not loopback"},
      {"http://localhost:0/", "", "out of range"},
      {"/a b", "", "space"},
      {"/a\r\nSet-Cookie: x", "", "control"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("Location: " + c.location);
    const auto url = resolveRedirect(*base, c.location);
    if (!c.expected.empty()) {
      ASSERT_TRUE(url) << url.error();
      // One comparison of the text covers host, port and path together, with the port spelled out
      // even where the reference names none.
      EXPECT_EQ(url->text(), c.expected);
    } else {
      ASSERT_FALSE(url) << url->text();
      EXPECT_TRUE(contains(url.error(), c.errorPart)) << url.error();
    }
  }
}

TEST(HttpRedirectTest, RelativeToTheRootPath) {
  // A base without a path is parsed to the path "/", so "x" becomes "/x" and does not run into the
  // port as "localhost:5x".
  const auto base = parseHttpUrl("http://localhost:5");
  ASSERT_TRUE(base);
  EXPECT_EQ(resolveRedirect(*base, "x")->text(), "http://localhost:5/x");
  // There is no folder above the root, so the ".." is dropped and the result is the same as for
  // "x".
  EXPECT_EQ(resolveRedirect(*base, "../x")->text(), "http://localhost:5/x");
  EXPECT_EQ(resolveRedirect(*base, "?q")->text(), "http://localhost:5/?q");
}

} // namespace
} // namespace launcher
