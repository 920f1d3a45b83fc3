#include "main/start_options.hpp"

#include <algorithm>
#include <cctype>

#include "app/text.hpp"
#include "state/data_dir.hpp"

namespace tv4::main {

std::uint16_t ui_port_from_env(const std::optional<std::string>& value) {
  if (!value) return kDefaultUiPort;
  return app::parse_u16(*value).value_or(kDefaultUiPort);
}

namespace {

void set_data_dir(StartOptions& o, std::string_view value) {
  if (app::trim(value).empty()) return;
  o.data_dir = state::absolute_form(value);
}

}  // namespace

StartOptions parse_start_options(const std::vector<std::string>& args, std::uint16_t default_port) {
  StartOptions o;
  o.ui_port = default_port;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool has_next = i + 1 < args.size();
    if (a.starts_with("--tab=")) {
      o.tab = a.substr(6);
    } else if (a.starts_with("--view=")) {
      o.tab = a.substr(7);
    } else if (a == "--tab" || a == "--view") {
      if (has_next) o.tab = args[++i];
    } else if (a.starts_with("--lang=")) {
      o.lang = std::string(a.substr(7));
    } else if (a == "--lang") {
      if (has_next) {
        o.lang = args[++i];
      } else {
        o.lang.reset();
      }
    } else if (a.starts_with("--port=")) {
      if (auto p = app::parse_u16(a.substr(7))) o.ui_port = *p;
    } else if (a == "--port") {
      if (has_next) {
        if (auto p = app::parse_u16(args[++i])) o.ui_port = *p;
      }
    } else if (a.starts_with("--data-dir=")) {
      set_data_dir(o, a.substr(11));
    } else if (a == "--data-dir") {
      if (has_next) set_data_dir(o, args[++i]);
    } else if (a == "--headless" || a == "--server-only") {
      o.headless = true;
    } else if (a == "--no-window" || a == "--tray-only") {
      o.no_window = true;
    } else if (a == "--daemon") {
      o.daemon = true;
    } else if (a == "--no-gateway") {
      o.no_gateway = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    }
  }
  return o;
}

std::string help_text() {
  return "Usage: tolvane [options]\n"
         "\n"
         "Without a server option, opens the Tolvane window (or brings a running\n"
         "Tolvane to the front).\n"
         "\n"
         "Options (a value may follow after \"=\" or as the next argument):\n"
         "  --tab NAME, --view NAME  screen to open first (default: ask; tray: the small view)\n"
         "  --lang CODE              page language: en, zh, zh-TW, ja, ko or ru\n"
         "  --port N                 port of the local page (default: TV4_UI_PORT, else 15791)\n"
         "  --data-dir PATH          folder for Tolvane's settings and data\n"
         "  --headless, --server-only\n"
         "                           run the server only, without a window\n"
         "  --no-window, --tray-only run the server without opening a window\n"
         "  --daemon                 run as the background server (what the window starts)\n"
         "  --no-gateway             do not start the local gateway\n"
         "  -h, --help               print this text and exit\n";
}

bool is_launcher(const StartOptions& o) { return !o.headless && !o.no_window && !o.daemon; }

std::optional<std::string> ui_lang_from_locale(std::string_view locale) {
  std::string_view t = app::trim(locale);
  if (const auto dot = t.find('.'); dot != std::string_view::npos) t = t.substr(0, dot);
  t = app::trim(t);
  std::string s(t);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s.empty() || s == "c" || s == "posix") return std::nullopt;
  std::replace(s.begin(), s.end(), '_', '-');
  for (const char* p : {"zh-tw", "zh-hk", "zh-mo", "zh-hant"}) {
    if (s.starts_with(p)) return "zh-TW";
  }
  for (const char* p : {"zh", "ja", "ko", "ru", "en"}) {
    if (s.starts_with(p)) return std::string(p);
  }
  return std::nullopt;
}

}  // namespace tv4::main
