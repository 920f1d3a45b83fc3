/*
 * Checks how the embedded UI is served from a small in-memory bundle: path lookup, content types,
 * the filled index page, and the file route's choice between a stored file, that page and a 404.
 * serve_index fills the page's empty meta tags, and serve_static falls back to the same filled
 * page for paths that look like UI routes. Each function gets its bundle as an argument, so the
 * tests share constant data and can run in any order.
 */
#include "server/ui_files.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tv4::server {
namespace {

using namespace std::string_view_literals;

// The content attributes are stored empty; the tests search for whole filled tags, so spacing and
// the closing slash must stay as they are here.
constexpr std::string_view kPage =
    "<head>\n<meta name=\"tolvane-token\" content=\"\" />\n<meta name=\"tolvane-version\" content=\"\" />\n"
    "<meta name=\"tolvane-sandbox\" content=\"\" />\n<meta name=\"tolvane-data-dir\" content=\"\" />\n"
    "</head><body><div id=\"root\"></div></body>";

// Sorted by path, as the embedding tool stores them.
constexpr std::array<embed::File, 5> kFiles{{
    {"assets/index-a1.css", "body{}"},
    {"assets/index-a1.js", "export{}"},
    {"icons/apps/zed.svg", "<svg/>"},
    {"index.html", kPage},
    {"mascot/tiko.PNG", "\x89PNG"},
}};
const embed::Bundle kBundle{kFiles};

TEST(EmbeddedUi, FindsFilesComponentByComponent) {
  struct Case {
    std::string_view path;
    const char* found;  // nullptr: nothing
  };
  // Empty and "." components are dropped, so "icons//apps///zed.svg" is looked up as
  // "icons/apps/zed.svg". A ".." component finds nothing even where it would resolve to a stored
  // file, and letter case has to match.
  const Case cases[] = {
      {"icons/apps/zed.svg", "icons/apps/zed.svg"},
      {"icons//apps///zed.svg", "icons/apps/zed.svg"},
      {"./icons/./apps/zed.svg", "icons/apps/zed.svg"},
      {"icons/apps/zed.svg/", "icons/apps/zed.svg"},
      {"ICONS/apps/zed.svg", nullptr},
      {"icons/apps", nullptr},  // a directory is not a file
      {"icons", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"icons/apps/../apps/zed.svg", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const embed::File* f = find_embedded_file(kBundle, c.path);
    if (!c.found) {
      EXPECT_EQ(f, nullptr);
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->path, c.found);
    }
  }
}

TEST(EmbeddedUi, ContentTypeByLastExtensionIgnoringCase) {
  // The text after the last dot decides: "a.js.map" is looked up as "map", which has no type of
  // its own and gets the octet-stream default.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-x.js", "application/javascript; charset=utf-8"},
      {"a.mjs", "application/javascript; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"mascot/tiko.PNG", "image/png"},
      {"a.webp", "image/webp"},
      {"a.gif", "image/gif"},
      {"favicon.ico", "image/x-icon"},
      {"a.woff2", "font/woff2"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"archive.tar.gz", "application/octet-stream"},
      {"a.js.map", "application/octet-stream"},
      {"js", "application/javascript; charset=utf-8"},  // no dot: the whole path is the extension
      {"README", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(EmbeddedUi, IndexCarriesTokenAndVersionAndIsNeverCached) {
  // Without PageFacts the sandbox tag reads 0. The page holds the session token, and no-store
  // keeps browsers from writing it to their cache.
  auto res = serve_index(kBundle, "tv4_ui_0123");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
  EXPECT_NE(res.body.find("<meta name=\"tolvane-token\" content=\"tv4_ui_0123\" />\n"), std::string::npos);
  EXPECT_NE(res.body.find("<meta name=\"tolvane-version\" content=\"0.14.2\" />\n"), std::string::npos);
  EXPECT_NE(res.body.find("<meta name=\"tolvane-sandbox\" content=\"0\" />\n"), std::string::npos);
}

TEST(EmbeddedUi, IndexCarriesSandboxModeAndTheDataFolderEscaped) {
  // The folder name holds each character that needs escaping in an attribute. The ampersand must
  // not be escaped after the others, or "&quot;" would turn into "&amp;quot;".
  auto res = serve_index(kBundle, "t", PageFacts{true, "/home/u/it's \"<mine>\" & yours"});
  EXPECT_NE(res.body.find("<meta name=\"tolvane-sandbox\" content=\"1\" />\n"), std::string::npos);
  EXPECT_NE(res.body.find(
                "<meta name=\"tolvane-data-dir\" content=\"/home/u/it&#39;s &quot;&lt;mine&gt;&quot; &amp; "
                "yours\" />\n"),
            std::string::npos);
  // The page fallback of the file route fills them the same way.
  EXPECT_EQ(serve_static(kBundle, "t", "settings", PageFacts{true, "/d"}).body,
            serve_index(kBundle, "t", PageFacts{true, "/d"}).body);
}

TEST(EmbeddedUi, MissingOrBrokenPageIsAServerError) {
  // Two ways to have no usable page, an absent index.html and one whose bytes are not valid UTF-8;
  // both must give the same answer.
  constexpr std::array<embed::File, 1> no_page{{{"assets/index-a1.js", "export{}"}}};
  constexpr std::array<embed::File, 1> not_utf8{{{"index.html", "<html>\xff\xfe</html>"}}};
  for (const embed::Bundle& b : {embed::Bundle{no_page}, embed::Bundle{not_utf8}}) {
    auto res = serve_index(b, "t");
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.body, "embedded UI bundle missing");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    // The page fallback of the file route fails the same way.
    EXPECT_EQ(serve_static(b, "t", "settings").status, 500u);
  }
}

TEST(EmbeddedUi, FileRouteServesFilesPageOrNotFound) {
  struct Case {
    std::string_view path;  // as the route hands it over: the rest after the first slash
    unsigned status;
    const char* type;
    const char* body;  // "page": the filled page
  };
  // A stored file wins. Otherwise a path without a dot gets the filled page, even when it names a
  // folder such as "assets", and a path with a dot gets 404. The dot counts in any component, so
  // "v1.2/settings" is not found although its last part has no extension.
  const Case cases[] = {
      {"assets/index-a1.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/assets//index-a1.css", 200, "text/css; charset=utf-8", "body{}"},
      {"mascot/tiko.PNG", 200, "image/png", "\x89PNG"},
      {"index.html", 200, "text/html; charset=utf-8", nullptr},
      {"settings", 200, "text/html; charset=utf-8", "page"},
      {"assets", 200, "text/html; charset=utf-8", "page"},
      {"apps/claude-code", 200, "text/html; charset=utf-8", "page"},
      {"ICONS/apps/zed.svg", 404, "text/plain; charset=utf-8", "not found"},
      {"assets/missing.js", 404, "text/plain; charset=utf-8", "not found"},
      {"a/../index.html", 404, "text/plain; charset=utf-8", "not found"},
      {"..", 404, "text/plain; charset=utf-8", "not found"},
      {"v1.2/settings", 404, "text/plain; charset=utf-8", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto res = serve_static(kBundle, "tok", c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Content-Type"), c.type);
    // The sv suffix makes this a comparison of text; two const char pointers would be compared by
    // address. A null body means that the row leaves the body unchecked.
    if (c.body && c.body == "page"sv) {
      EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
      EXPECT_NE(res.body.find("content=\"tok\""), std::string::npos);
    } else if (c.status == 200) {
      // Stored files may be cached for an hour, and that includes index.html when it is asked for
      // by name, since it goes out unfilled and without a token.
      EXPECT_EQ(res.headers.get("Cache-Control"), "public, max-age=3600");
      if (c.body) {
        EXPECT_EQ(res.body, c.body);
      }
    } else {
      EXPECT_EQ(res.body, c.body);
    }
  }
  // The stored page itself keeps its placeholders.
  EXPECT_EQ(serve_static(kBundle, "tok", "index.html").body, kPage);
}

}  // namespace
}  // namespace tv4::server
