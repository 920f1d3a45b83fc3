#include "server/doctor_scan.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tv4::server {

void run_doctor_scan_default(state::DesktopState& state, const std::optional<std::filesystem::path>&) {
  // The checks themselves come with the relay doctor; until then every row
  // is listed as not checked yet.
  struct Row {
    const char* id;
    const char* zh;
    const char* en;
    const char* ru;
  };
  static constexpr Row kRows[] = {
      {"local-gateway", "本地网关", "Local gateway", "Локальный шлюз"},
      {"utf8-config", "配置文件编码", "Configuration encoding", "Кодировка конфигурации"},
      {"gateway-health", "网关健康", "Gateway health", "Состояние шлюза"},
      {"dead-proxy", "失效代理", "Dead proxies", "Неработающие прокси"},
      {"sandbox-env", "沙盒环境", "Sandbox environment", "Среда песочницы"},
  };
  std::vector<state::DoctorCheck> rows;
  rows.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    rows.push_back(state::DoctorCheck{r.id, r.zh, r.en, r.ru, "pending", "尚未检查", "Not checked yet",
                                      "Ещё не проверено"});
  }
  state.doctor_checks = std::move(rows);
}

std::string utc_now_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tv4::server
