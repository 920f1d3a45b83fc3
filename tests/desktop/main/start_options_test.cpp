#include "main/start_options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "main/launcher.hpp"
#include "server/window.hpp"

namespace {

using tv4::main::parse_start_options;
using tv4::main::StartOptions;
namespace fs = std::filesystem;

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

StartOptions parse(std::vector<std::string> args) { return parse_start_options(args, 15791); }

TEST(StartOptions, DefaultsWithoutArguments) {
  const StartOptions o = parse({});
  EXPECT_EQ(o.tab, "ask");
  EXPECT_EQ(o.lang, std::nullopt);
  EXPECT_EQ(o.ui_port, 15791);
  EXPECT_EQ(o.data_dir, std::nullopt);
  EXPECT_FALSE(o.headless || o.no_window || o.daemon || o.no_gateway);
  EXPECT_TRUE(tv4::main::is_launcher(o));
}

// Every row of the option table, each with the field it sets.
TEST(StartOptions, OptionTable) {
  struct Case {
    std::vector<std::string> args;
    StartOptions want;
  };
  const auto with = [](auto f) {
    StartOptions o;
    f(o);
    return o;
  };
  const Case cases[] = {
      {{"--tab=report"}, with([](auto& o) { o.tab = "report"; })},
      {{"--tab="}, with([](auto& o) { o.tab = ""; })},
      {{"--view=report"}, with([](auto& o) { o.tab = "report"; })},
      {{"--tab", "tray"}, with([](auto& o) { o.tab = "tray"; })},
      {{"--view", "apps"}, with([](auto& o) { o.tab = "apps"; })},
      {{"--tab"}, with([](auto&) {})},
      {{"--lang=ru"}, with([](auto& o) { o.lang = "ru"; })},
      {{"--lang="}, with([](auto& o) { o.lang = ""; })},
      {{"--lang", "ja"}, with([](auto& o) { o.lang = "ja"; })},
      {{"--lang=ru", "--lang"}, with([](auto&) {})},  // last --lang without a value clears it
      {{"--port=8080"}, with([](auto& o) { o.ui_port = 8080; })},
      {{"--port=+8080"}, with([](auto& o) { o.ui_port = 8080; })},
      {{"--port=0"}, with([](auto& o) { o.ui_port = 0; })},
      {{"--port=65535"}, with([](auto& o) { o.ui_port = 65535; })},
      {{"--port=99999"}, with([](auto&) {})},
      {{"--port= 8080"}, with([](auto&) {})},
      {{"--port=-1"}, with([](auto&) {})},
      {{"--port=+"}, with([](auto&) {})},
      {{"--port="}, with([](auto&) {})},
      {{"--port", "8080"}, with([](auto& o) { o.ui_port = 8080; })},
      {{"--port", "--daemon"}, with([](auto&) {})},  // unparsable value still consumed
      {{"--port"}, with([](auto&) {})},
      {{"--data-dir=/x/y"}, with([](auto& o) { o.data_dir = "/x/y"; })},
      {{"--data-dir", "/x"}, with([](auto& o) { o.data_dir = "/x"; })},
      {{"--data-dir=   "}, with([](auto&) {})},
      {{"--data-dir="}, with([](auto&) {})},
      {{"--data-dir", " \t"}, with([](auto&) {})},
      {{"--data-dir"}, with([](auto&) {})},
      {{"--headless"}, with([](auto& o) { o.headless = true; })},
      {{"--server-only"}, with([](auto& o) { o.headless = true; })},
      {{"--no-window"}, with([](auto& o) { o.no_window = true; })},
      {{"--tray-only"}, with([](auto& o) { o.no_window = true; })},
      {{"--daemon"}, with([](auto& o) { o.daemon = true; })},
      {{"--no-gateway"}, with([](auto& o) { o.no_gateway = true; })},
      {{"--help"}, with([](auto& o) { o.help = true; })},
      {{"-h"}, with([](auto& o) { o.help = true; })},
      {{"--tab", "--help"}, with([](auto& o) { o.tab = "--help"; })},
      {{"--tab", "--daemon"}, with([](auto& o) { o.tab = "--daemon"; })},
      {{"--lang", "--no-gateway"}, with([](auto& o) { o.lang = "--no-gateway"; })},
      {{"--data-dir", "--headless"}, with([](auto& o) { o.data_dir = fs::path(cwd()) / "--headless"; })},
      {{"--unknown", "-x", "tab", "--TAB=x", "--tabs=x"}, with([](auto&) {})},
      {{"--tab=a", "--view=b"}, with([](auto& o) { o.tab = "b"; })},
      {{"--port=1", "--port=x", "--port", "2"}, with([](auto& o) { o.ui_port = 2; })},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    EXPECT_EQ(parse(c.args), c.want) << label;
  }
}

TEST(StartOptions, HelpNamesEveryOption) {
  const std::string text = tv4::main::help_text();
  for (const char* option :
       {"--tab", "--view", "--lang", "--port", "--data-dir", "--headless", "--server-only", "--no-window",
        "--tray-only", "--daemon", "--no-gateway", "--help"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
}

TEST(StartOptions, DataDirIsMadeAbsoluteUntrimmed) {
  const std::string here = cwd();
  EXPECT_EQ(parse({"--data-dir=rel/dir"}).data_dir, fs::path(here + "/rel/dir"));
  EXPECT_EQ(parse({"--data-dir=./x"}).data_dir, fs::path(here + "/x"));
  EXPECT_EQ(parse({"--data-dir= x"}).data_dir, fs::path(here + "/ x"));
  EXPECT_EQ(parse({"--data-dir=/a//b/./c/"}).data_dir, fs::path("/a/b/c/"));
}

TEST(StartOptions, UiPortFromEnvironment) {
  using tv4::main::ui_port_from_env;
  EXPECT_EQ(ui_port_from_env(std::nullopt), 15791);
  EXPECT_EQ(ui_port_from_env("9000"), 9000);
  EXPECT_EQ(ui_port_from_env("+9000"), 9000);
  EXPECT_EQ(ui_port_from_env("0"), 0);
  for (const char* bad : {"", " 9000", "9000 ", "65536", "-5", "0x10", "9e3"}) {
    EXPECT_EQ(ui_port_from_env(bad), 15791) << bad;
  }
  // The environment port is only the starting point for --port.
  EXPECT_EQ(parse_start_options({}, 9000).ui_port, 9000);
  EXPECT_EQ(parse_start_options({"--port=x"}, 9000).ui_port, 9000);
  EXPECT_EQ(parse_start_options({"--port=1"}, 9000).ui_port, 1);
}

TEST(StartOptions, RolesAndWindowSize) {
  EXPECT_FALSE(tv4::main::is_launcher(parse({"--no-window"})));
  EXPECT_FALSE(tv4::main::is_launcher(parse({"--tray-only"})));
  EXPECT_FALSE(tv4::main::is_launcher(parse({"--server-only"})));
  EXPECT_FALSE(tv4::main::is_launcher(parse({"--daemon"})));
  EXPECT_TRUE(tv4::main::is_launcher(parse({"--no-gateway", "--tab=tray"})));

  using tv4::server::window_size_for_tab;
  using Size = tv4::server::WindowSize;
  EXPECT_EQ(window_size_for_tab(parse({"--tab", "tray"}).tab), (Size{356, 510}));
  EXPECT_EQ(window_size_for_tab("ask"), (Size{1180, 760}));
  EXPECT_EQ(window_size_for_tab("Tray"), (Size{1180, 760}));
  EXPECT_EQ(window_size_for_tab("tray "), (Size{1180, 760}));
}

TEST(DaemonArguments, FixedOrderWhateverTheCommandLine) {
  using tv4::main::daemon_arguments;
  using Args = std::vector<std::string>;
  EXPECT_EQ(daemon_arguments(parse({})), (Args{"--daemon", "--port=15791"}));
  EXPECT_EQ(daemon_arguments(parse({"--no-gateway", "--data-dir=/x", "--lang=ru", "--tab=report"})),
            (Args{"--daemon", "--port=15791", "--lang=ru", "--data-dir=/x", "--no-gateway"}));
  EXPECT_EQ(daemon_arguments(parse({"--lang=", "--port", "0"})), (Args{"--daemon", "--port=0", "--lang="}));
  EXPECT_EQ(daemon_arguments(parse({"--data-dir=rel"})),
            (Args{"--daemon", "--port=15791", "--data-dir=" + cwd() + "/rel"}));
}

TEST(UiLangFromLocale, Table) {
  struct Case {
    const char* locale;
    std::optional<std::string> want;
  } cases[] = {
      {"zh_CN.UTF-8", "zh"},    {"zh_Hant_TW", "zh-TW"},
      {"zh_TW.Big5", "zh-TW"},  {"zh_HK", "zh-TW"},
      {"zh-MO", "zh-TW"},       {"ZH_hant", "zh-TW"},
      {"zh_SG", "zh"},          {"zh", "zh"},
      {"ja_JP.eucJP", "ja"},    {"ko_KR", "ko"},
      {"ru_RU.KOI8-R", "ru"},   {"  en_US  ", "en"},
      {"EN_gb", "en"},          {"en", "en"},
      {"pt_BR", std::nullopt},  {"C.UTF-8", std::nullopt},
      {"c", std::nullopt},      {"POSIX", std::nullopt},
      {"", std::nullopt},       {"   ", std::nullopt},
      {".UTF-8", std::nullopt}, {" . ", std::nullopt},
      {"english", "en"},        {"jaa", "ja"},
  };
  for (const auto& c : cases) EXPECT_EQ(tv4::main::ui_lang_from_locale(c.locale), c.want) << c.locale;
}

}  // namespace
