// The installed applications: property-list and desktop-entry lookups, the
// scans of bundle and desktop-entry folders with their fallbacks and caps,
// and the tool's filter, detected tools, duplicates and result cap.
#include "agent/tools/installed_apps.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "agent/prepare/turn_policy.hpp"
#include "agent/tools/read_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tv4::agent::tools::apps::InstalledApp;
using tv4::test::write_file;

// The body is followed by closing tags of dict and plist, so a body ending in "<string>open"
// really has no closing string tag anywhere after it.
std::string plist(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + std::string(body) +
         "</dict>\n</plist>\n";
}

// The folders up to Contents do not exist yet; write_file is relied on to create them.
void make_bundle(const fs::path& bundle, std::string_view info) {
  write_file(bundle / "Contents/Info.plist", info);
}

// Returns the first match, or null when there is none. The pointer leads into the vector passed
// in, so it must not outlive that vector or be kept across a change to it.
const InstalledApp* by_name(const std::vector<InstalledApp>& apps, std::string_view name) {
  const auto it =
      std::find_if(apps.begin(), apps.end(), [&](const InstalledApp& a) { return a.name == name; });
  return it == apps.end() ? nullptr : &*it;
}

TEST(BundleInfo, StringLookupAndReferences) {
  const std::optional<std::string> none;
  // The reference limit counts what stands between & and ;. "#x0000041" has 9 bytes and becomes A,
  // while "#x00000041" has 10 and stays as written. A byte that is not valid UTF-8 turns into
  // U+FFFD, and bytes that start with the binary marker give nothing, even if the key can be found
  // in them.
  const struct {
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {plist("<key>CFBundleName</key>\n\t\t<string>Foo</string>\n"), "Foo"},
      {plist("<key>CFBundleName</key><string>Foo &amp; Bar</string>"), "Foo & Bar"},
      {plist("<key>CFBundleName</key><string>&#x41;&#65;&lt;&gt;&quot;&apos;</string>"), "AA<>\"'"},
      // Upper-case X, unknown names, surrogates, values past U+10FFFF and
      // names longer than 9 bytes stay as written.
      {plist("<key>CFBundleName</key><string>&#X41; &bogus; &#xD800; &#x110000; &#x00000041;</string>"),
       "&#X41; &bogus; &#xD800; &#x110000; &#x00000041;"},
      {plist("<key>CFBundleName</key><string>&#x0000041; & no end</string>"), "A & no end"},
      {plist("<key>CFBundleName</key><string>  padded  </string>"), "  padded  "},
      {plist("<key>CFBundleName</key><string>é\xff</string>"), "é\xEF\xBF\xBD"},
      {"bplist00<key>CFBundleName</key><string>Foo</string>", none},
      {plist("<key>Other</key><string>Foo</string>"), none},
      {plist("<key>CFBundleName</key><true/>"), none},
      {plist("<key>CFBundleName</key><string>open"), none},
      // Only the first occurrence of the key counts.
      {plist("<key>CFBundleName</key><integer>1</integer><key>CFBundleName</key><string>Foo</string>"), none},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tv4::agent::tools::apps::read_bundle_info(c.bytes, "CFBundleName"), c.want) << c.bytes;
}

TEST(DesktopEntry, KeysOfTheMainGroupAndTheProgram) {
  // The sample opens with a byte order mark and an unrelated group, and the main group's header
  // ends in CRLF. None of these may hide the main group or let the other group's Name through.
  const std::string entry =
      "\xEF\xBB\xBF# comment\n[Other Group]\nName=Wrong\n"
      "[Desktop Entry]\r\nVersion=1.5\nName[de]=Bearbeiter\nName = Zed\\sEdit\n"
      "Comment=tab\\there\\\\ \\q\nName=Second\nExec=\"/opt/Zed App/zed\" --new %U\n"
      "[Desktop Action new]\nExec=/opt/other --action\nIcon=only-here\n";
  // Name[de] is a different key, spaces around = are dropped, and \s stands for a space, which
  // makes "Zed Edit". The later Name=Second is ignored because the first one wins.
  EXPECT_EQ(tv4::agent::tools::apps::read_desktop_entry(entry, "Name"), "Zed Edit");
  EXPECT_EQ(tv4::agent::tools::apps::read_desktop_entry(entry, "Version"), "1.5");
  // \t and a doubled backslash are decoded, while the unknown \q keeps its backslash.
  EXPECT_EQ(tv4::agent::tools::apps::read_desktop_entry(entry, "Comment"), "tab\there\\ \\q");
  // Icon appears just in the action group after the main one, so reading must stop at the next
  // group header.
  EXPECT_EQ(tv4::agent::tools::apps::read_desktop_entry(entry, "Icon"), std::nullopt);
  // The quotes stay in the value; taking the command line apart is the job of exec_program.
  EXPECT_EQ(tv4::agent::tools::apps::read_desktop_entry(entry, "Exec"), "\"/opt/Zed App/zed\" --new %U");

  // The program is the first word, with its quotes removed and \" inside them decoded. A leading
  // env is skipped along with its assignments. An unclosed quote, or nothing left after the
  // assignments, gives no program rather than a guess.
  const struct {
    const char* exec;
    std::optional<std::string> want;
  } programs[] = {
      {"/usr/share/code/code --unity-launch %F", "/usr/share/code/code"},
      {"\"/opt/Zed App/zed\" --new %U", "/opt/Zed App/zed"},
      {"\"/opt/q\\\"uote/run\"", "/opt/q\"uote/run"},
      {"env GDK_BACKEND=x11 LANG=C /snap/bin/tool %u", "/snap/bin/tool"},
      {"firefox-esr %u", "firefox-esr"},
      {"\"/opt/unclosed %U", std::nullopt},
      {"env A=1", std::nullopt},
      {"   ", std::nullopt},
  };
  // A bare name such as firefox-esr comes back as it is. Finding it in a search path is left to
  // the desktop-entry scan.
  for (const auto& p : programs) EXPECT_EQ(tv4::agent::tools::apps::exec_program(p.exec), p.want) << p.exec;
}

TEST(CleanText, TrimsUnicodeSpaceAndCuts) {
  // An ideographic space and a no-break space are trimmed as well, which an ASCII-only trim would
  // leave in the name.
  EXPECT_EQ(tv4::agent::tools::apps::clean_text("\u3000 Foo\u00a0\n"), "Foo");
  // Text made up of spaces alone gives no value, not an empty one, and this is what lets the scans
  // fall back to another name.
  EXPECT_EQ(tv4::agent::tools::apps::clean_text(" \t\u2003"), std::nullopt);
  const std::string long_name(150, 'a');
  // The input has 150 + 60 + 1 = 211 characters, and the cut at 200 leaves the 150 a's and 50 e's.
  EXPECT_EQ(tv4::agent::tools::apps::clean_text(long_name + std::string(60, 'e') + "ü"),
            long_name + std::string(50, 'e'));
  // The limit counts characters, not bytes: 199 x's and the first three-byte character make 200
  // characters in 202 bytes. A cut at 200 bytes would split that character.
  EXPECT_EQ(tv4::agent::tools::apps::clean_text(std::string(199, 'x') + "日本"),
            std::string(199, 'x') + "日");
}

// Every test gets a fresh instance with its own temp folder. The root is resolved first because
// the tests compare the scan's paths as text.
class AppScanTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fs::canonical(dir_.path()); }
  tv4::test::TempDir dir_;
  fs::path root_;
};

TEST_F(AppScanTest, BundleVariants) {
  const fs::path apps = root_ / "Applications";
  make_bundle(apps / "Foo.app", plist("<key>CFBundleName</key>\n  <string> Foo Editor </string>\n"
                                      "<key>CFBundleShortVersionString</key><string>2.1</string>"));
  // A blank name makes the scan use the folder's name without .app. The version goes with it: the
  // 9 here is not reported.
  make_bundle(apps / "Blank.app", plist("<key>CFBundleName</key><string>  </string>"
                                        "<key>CFBundleShortVersionString</key><string>9</string>"));
  // The plist is not XML text, so the name comes from the folder and the version is left out,
  // although the key is present in the bytes.
  make_bundle(apps / "Binary.app", "bplist00<key>CFBundleShortVersionString</key><string>3</string>");
  fs::create_directories(apps / "Empty.app");
  // This target has no .app ending. Odd.app, which links to it, is listed under its own name and
  // "Hidden" is not used.
  make_bundle(root_ / "elsewhere/plain", plist("<key>CFBundleName</key><string>Hidden</string>"));
  fs::create_directory_symlink(apps / "Foo.app", apps / "Link.app");
  fs::create_directory_symlink(root_ / "elsewhere/plain", apps / "Odd.app");
  // The ending is compared with case, so this bundle is left out. The plain file named file.app is
  // left out too, as it is not a folder.
  make_bundle(apps / "Shout.APP", plist("<key>CFBundleName</key><string>Shout</string>"));
  write_file(apps / "file.app", "not a folder");
  write_file(apps / "README", "x");

  const auto found = tv4::agent::tools::apps::scan_app_bundles(apps);
  std::vector<std::string> names;
  for (const auto& a : found) names.push_back(a.name);
  // A directory is read in no particular order, so the names are sorted before the comparison.
  // "Foo Editor" appears twice: once for the bundle and once for the link to it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Binary", "Blank", "Empty", "Foo Editor", "Foo Editor", "Odd"}));

  const auto* blank = by_name(found, "Blank");
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->version, std::nullopt);
  EXPECT_EQ(by_name(found, "Binary")->version, std::nullopt);
  int links = 0;
  for (const auto& a : found) {
    EXPECT_EQ(a.source, "mac_app");
    EXPECT_EQ(a.publisher, std::nullopt);
    // An assertion rather than an expectation, because the next lines dereference both optionals.
    ASSERT_TRUE(a.bundle_path && a.install_location) << a.name;
    EXPECT_EQ(*a.install_location, a.bundle_path->string());
    if (a.name == "Foo Editor") {
      EXPECT_EQ(a.version, "2.1");
      // A link to a bundle is listed with the target's name under its own path.
      links += a.bundle_path->filename() == "Link.app";
    }
  }
  EXPECT_EQ(links, 1);
  // The bundle path is for use inside the program and stays out of the JSON. Optional values that
  // are empty are left out rather than written as null.
  const auto serialised = tv4::agent::tools::apps::to_json(found.front());
  EXPECT_FALSE(serialised.contains("bundle_path"));
  EXPECT_FALSE(serialised.contains("publisher"));
}

TEST_F(AppScanTest, BundlePathKeptOnlyUpTo200Characters) {
  // 200 characters in all fits; 201 drops the path but keeps the location, cut.
  for (const std::size_t total : {200u, 201u}) {
    const fs::path folder = root_ / ("f" + std::to_string(total));
    // The 1 is the path separator and the 4 is ".app". With a folder path of 50 characters and a
    // total of 200, the name gets 145 b's: 50 + 1 + 145 + 4 = 200. The values are unsigned, so the
    // folder path must stay shorter than 195 characters or the subtraction leaves no usable name.
    const std::size_t fill = total - folder.string().size() - 1 - 4;
    const fs::path bundle = folder / (std::string(fill, 'b') + ".app");
    fs::create_directories(bundle);
    const auto found = tv4::agent::tools::apps::scan_app_bundles(folder);
    ASSERT_EQ(found.size(), 1u);
    // A cut path would name something else on disk, so the path meant for use is dropped at 201
    // characters, while the location, which is just shown, is cut to 200.
    EXPECT_EQ(found[0].bundle_path.has_value(), total == 200) << total;
    EXPECT_EQ(found[0].install_location, bundle.string().substr(0, 200));
  }
}

TEST_F(AppScanTest, DesktopEntryVariants) {
  const fs::path apps = root_ / "applications";
  const fs::path bin = root_ / "bin";
  // The lookup needs a real executable file, hence the mode set on the next line.
  write_file(bin / "zed-edit", "#!/bin/sh\n");
  ::chmod((bin / "zed-edit").c_str(), 0755);
  write_file(apps / "editor.desktop",
             "[Desktop Entry]\nType=Application\nVersion=1.5\nName=Code Editor\nExec=/opt/code/code %F\n");
  // There is no Type key here and the entry is still listed; the one with Type=Link below is not.
  // The bare program name has to be found in the search path.
  write_file(apps / "zed.desktop", "[Desktop Entry]\nName=Zed\nExec=zed-edit %U\n");
  // When the program cannot be found, the entry file's own path serves as the location.
  write_file(apps / "lost.desktop", "[Desktop Entry]\nName=Lost\nExec=not-installed-anywhere\n");
  // A blank name brings in the file's name, and the location is then the entry file too, not the
  // program named in Exec.
  write_file(apps / "blank.desktop", "[Desktop Entry]\nName=   \nExec=/opt/blank/run\n");
  write_file(apps / "web.desktop", "[Desktop Entry]\nType=Link\nName=Homepage\nURL=https://example.com/\n");
  write_file(root_ / "real/term.desktop", "[Desktop Entry]\nName=Terminal\nExec=/usr/bin/term\n");
  write_file(root_ / "real/notes.txt", "[Desktop Entry]\nName=Notes\n");
  fs::create_symlink(root_ / "real/term.desktop", apps / "term-link.desktop");
  // The link ends in .desktop but its target does not, so the target is not read: the result is
  // "notes" from the link's name, not "Notes" from the contents.
  fs::create_symlink(root_ / "real/notes.txt", apps / "notes.desktop");
  fs::create_directories(apps / "folder.desktop");
  write_file(apps / "README", "Name=Readme\n");

  // The second argument is a search path separated by colons. Its first part is not an absolute
  // folder and does not stop the lookup from reaching bin, where zed-edit is.
  const auto found = tv4::agent::tools::apps::scan_desktop_entries(apps, "relative:" + bin.string());
  // Collecting by name makes the comparison independent of the order in which the folder is read.
  std::map<std::string, std::optional<std::string>> got;
  for (const auto& a : found) {
    EXPECT_EQ(a.source, "desktop_entry");
    // The Version key is the file format's, never the application's.
    EXPECT_EQ(a.version, std::nullopt) << a.name;
    EXPECT_EQ(a.bundle_path, std::nullopt) << a.name;
    got[a.name] = a.install_location;
  }
  const std::map<std::string, std::optional<std::string>> want{
      {"Code Editor", "/opt/code/code"},
      {"Zed", (bin / "zed-edit").string()},
      {"Lost", (apps / "lost.desktop").string()},
      {"blank", (apps / "blank.desktop").string()},
      {"Terminal", "/usr/bin/term"},
      {"notes", (apps / "notes.desktop").string()},
  };
  EXPECT_EQ(got, want);
}

// With 2500 entries in both folders, the count must stop at 2000 in each. One cap shared by the
// two would leave the desktop entries with none.
TEST_F(AppScanTest, EachFolderExaminesAtMost2000Entries) {
  const fs::path home = root_ / "home";
  for (int i = 0; i < 2500; ++i) {
    const auto n = std::to_string(i);
    // An empty bundle folder and an empty entry file are enough, because both are listed under
    // their own names when there is nothing to read.
    fs::create_directories(home / "Applications" / ("b" + n + ".app"));
    write_file(home / ".local/share/applications" / ("d" + n + ".desktop"), "");
  }
  EXPECT_EQ(tv4::agent::tools::apps::scan_app_bundles(home / "Applications").size(), 2000u);
  EXPECT_EQ(tv4::agent::tools::apps::scan_desktop_entries(home / ".local/share/applications", "").size(),
            2000u);
  // The listing scans both of the home's folders, each with its own cap, bundles first.
  const auto all = tv4::agent::tools::apps::list_installed_apps(home.string());
  std::size_t bundles = 0, entries = 0;
  bool entry_seen = false, order_ok = true;
  for (const auto& a : all) {
    // The listing may also hold applications installed on the machine running the test. Counting
    // just those under the temp home keeps the totals exact.
    if (!a.install_location || !a.install_location->starts_with(home.string())) continue;
    const bool is_entry = a.source == "desktop_entry";
    // Turns false as soon as a bundle follows a desktop entry, and stays false from then on.
    order_ok = order_ok && (is_entry || !entry_seen);
    entry_seen = entry_seen || is_entry;
    ++(is_entry ? entries : bundles);
  }
  EXPECT_EQ(bundles, 2000u);
  EXPECT_EQ(entries, 2000u);
  EXPECT_TRUE(order_ok);
}

// An empty location becomes a missing one. The braces fill the fields by position, so a new order
// of the fields in InstalledApp has to be followed here.
InstalledApp app(std::string name, std::optional<std::string> version = {}, std::string where = "") {
  return {std::move(name), std::move(version), where.empty() ? std::nullopt : std::optional(where),
          std::nullopt,    std::nullopt,       "mac_app"};
}

// Joins name and version with a bar, so one string shows both. An application without a version
// ends in the bare bar, as in "foo|".
std::vector<std::string> names_of(const json& result) {
  std::vector<std::string> out;
  for (const auto& a : result["apps"])
    out.push_back(a["name"].get<std::string>() + "|" + a.value("version", ""));
  return out;
}

// Two applications are duplicates when their names match without regard to case and their versions
// are equal. Seven go in and six come out: "foo" 1.0 repeats "Foo" 1.0, but "foo" without a
// version is separate. Sorting ignores case, puts a missing version before 1.0 and 2.0, and places
// É after the ASCII letters.
TEST(InstalledAppsResult, FilterSortAndDuplicates) {
  const std::vector<InstalledApp> scanned{app("Foo", "1.0", "/first"),
                                          app("Visual Studio Code", "1.9"),
                                          app("foo", "1.0", "/second"),
                                          app("Foo", "2.0"),
                                          app("code-insiders"),
                                          app("foo"),
                                          app("Écran")};
  auto r = tv4::agent::tools::installed_apps_result(scanned, json::object(), nullptr);
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"code-insiders|", "foo|", "Foo|1.0", "Foo|2.0",
                                                   "Visual Studio Code|1.9", "Écran|"}));
  // Of two duplicates the one scanned earlier stays, so the order of the scan decides which
  // location is shown.
  EXPECT_EQ(r["apps"][2]["install_location"], "/first");
  EXPECT_EQ(r["kind"], "installed_apps");
  EXPECT_EQ(r["truncated"], false);
  // A null map of detected tools still gives the key, with an empty list.
  EXPECT_EQ(r["tolvane_detected"], json::array());

  // The filter finds a part of the name without regard to case, also beyond ASCII: "ÉCR" finds
  // "Écran". Empty text and null mean no filter, and 64 characters is the longest text accepted.
  const struct {
    json filter;
    std::vector<std::string> want;
  } filters[] = {
      {"Code", {"code-insiders|", "Visual Studio Code|1.9"}},
      {"ÉCR", {"Écran|"}},
      {"", {"code-insiders|", "foo|", "Foo|1.0", "Foo|2.0", "Visual Studio Code|1.9", "Écran|"}},
      {nullptr, {"code-insiders|", "foo|", "Foo|1.0", "Foo|2.0", "Visual Studio Code|1.9", "Écran|"}},
      {std::string(64, 'z'), {}},
  };
  for (const auto& f : filters) {
    r = tv4::agent::tools::installed_apps_result(scanned, {{"filter", f.filter}}, nullptr);
    EXPECT_EQ(names_of(r), f.want) << f.filter.dump();
  }
  // One character too many, a number and an array all come back as an ordinary error object;
  // nothing is thrown.
  for (const json& bad : {json(std::string(65, 'z')), json(7), json::array()}) {
    r = tv4::agent::tools::installed_apps_result(scanned, {{"filter", bad}}, nullptr);
    EXPECT_EQ(
        r,
        (json{{"kind", "error"}, {"code", "bad_args"}, {"message", "filter: text of at most 64 characters"}}))
        << bad.dump();
  }
}

// Exactly 300 is a full list that is not truncated; 301 loses one and says so.
TEST(InstalledAppsResult, CapOf300) {
  for (const int count : {300, 301}) {
    std::vector<InstalledApp> scanned;
    // The applications go in backwards, so "app 1000" is the last one added. It still comes first
    // in the result, which shows that sorting happens before the cut. Starting at 1000 gives all
    // numbers four digits, so text order equals number order.
    for (int i = count; i-- > 0;) scanned.push_back(app("app " + std::to_string(1000 + i)));
    const auto r = tv4::agent::tools::installed_apps_result(scanned, json::object(), nullptr);
    EXPECT_EQ(r["apps"].size(), 300u);
    EXPECT_EQ(r["truncated"], count == 301);
    EXPECT_EQ(r["apps"][0]["name"], "app 1000");
  }
}

TEST(InstalledAppsResult, DetectedTools) {
  using tv4::state::DetectedHostTool;
  // These rows vary the name, the detected flag, the program path and the configuration path.
  // gemini-cli has its flag off and must appear nowhere in the result.
  const std::map<std::string, DetectedHostTool> detected{
      {"a-blank", {"  ", true, "", "/bin/x", std::nullopt}},
      {"claude-code", {"claude-code", true, "", "/usr/bin/claude", "/h/.claude"}},
      {"codex-cli", {"codex-cli", true, "", std::nullopt, "/h/.codex/config.toml"}},
      {"gemini-cli", {"gemini-cli", false, "", "/usr/bin/gemini", std::nullopt}},
      {"opencode", {"opencode", true, "", " ", "/h/.config/opencode"}},
      {"zed", {"zed", true, "", std::nullopt, std::nullopt}},
  };
  auto r = tv4::agent::tools::installed_apps_result({app("Zed", "0.2")}, json::object(), &detected);
  // The order follows the map's keys, which is why the blank name stored under "a-blank" comes
  // first. That name is kept in this list but gets no application row.
  EXPECT_EQ(r["tolvane_detected"], (json{"  ", "claude-code", "codex-cli", "opencode", "zed"}));
  // The program path is preferred as the location, and the configuration path is used when there
  // is none, as for codex-cli. A blank program path, as for opencode, gives no location and does
  // not fall back. The detected zed and the scanned Zed 0.2 both stay, since their versions
  // differ.
  const json want = {
      {{"name", "claude-code"}, {"install_location", "/usr/bin/claude"}, {"source", "tolvane"}},
      {{"name", "codex-cli"}, {"install_location", "/h/.codex/config.toml"}, {"source", "tolvane"}},
      {{"name", "opencode"}, {"source", "tolvane"}},
      {{"name", "zed"}, {"source", "tolvane"}},
      {{"name", "Zed"}, {"version", "0.2"}, {"source", "mac_app"}},
  };
  EXPECT_EQ(r["apps"], want);
  // The filter applies to detected tools too, but not to the detected list.
  r = tv4::agent::tools::installed_apps_result({}, {{"filter", "CODE"}}, &detected);
  // "CODE" also finds codex-cli and opencode, because it may stand anywhere in the name. All five
  // detected names are still reported.
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"claude-code|", "codex-cli|", "opencode|"}));
  EXPECT_EQ(r["tolvane_detected"].size(), 5u);
}

// Covers the way from a tool call by name to the result, then the same bundle's effect on a turn's
// path policy.
TEST_F(AppScanTest, ToolThroughTheDispatcherAndTheTurnsProgramFolders) {
  const fs::path home = root_ / "home";
  make_bundle(home / "Applications/Quillpad.app",
              plist("<key>CFBundleName</key><string>Quillpad Nightly</string>"
                    "<key>CFBundleShortVersionString</key><string>4.2</string>"));
  write_file(home / "Applications/Quillpad.app/Contents/Resources/app.json", "{}");
  // Two entries for one application (neither has a version) are listed once.
  for (const char* entry : {"quill.desktop", "quill-copy.desktop"}) {
    write_file(home / ".local/share/applications" / entry,
               "[Desktop Entry]\nName=Quillpad Nightly\nExec=" + (root_ / "opt/quill").string() + "\n");
  }

  tv4::agent::prepare::ReadCallContext ctx;
  ctx.switches = {true, true, true};
  ctx.tool_env.home = home;
  // The filter has a space in it and narrows the result to this test's application, whatever else
  // the machine has installed.
  const auto r =
      tv4::agent::tools::execute_read_tool({"c1", "list_installed_apps", {{"filter", "quillpad n"}}}, ctx);
  ASSERT_EQ(r["kind"], "installed_apps") << r.dump();
  // Three items are found but two remain. The two desktop entries share a name and lack a version,
  // so they merge; the bundle has version 4.2 and stays separate. The missing version sorts first,
  // which puts the desktop entry at index 0.
  ASSERT_EQ(r["apps"].size(), 2u) << r.dump();
  EXPECT_EQ(r["apps"][0]["source"], "desktop_entry");
  EXPECT_EQ(r["apps"][1]["version"], "4.2");

  // A real-environment turn takes the bundle as a program folder.
  tv4::test::ScopedEnv home_var("HOME", home.string());
  const auto env = tv4::agent::prepare::build_turn_environment(root_ / "data", true, {});
  const auto bundle = (home / "Applications/Quillpad.app").string();
  EXPECT_NE(std::find(env.policy->program_roots.begin(), env.policy->program_roots.end(), bundle),
            env.policy->program_roots.end());
  const auto resolved =
      tv4::agent::prepare::resolve_path_kind(bundle + "/Contents/Resources/app.json", *env.policy);
  ASSERT_TRUE(resolved);
  // Although the file lies inside the home, being in a program folder decides its access: level 1,
  // with the program-file reason.
  EXPECT_EQ(resolved->access, (tv4::agent::prepare::AccessLevel{1, tv4::agent::prepare::kOpenProgramFile}));
}

}  // namespace
