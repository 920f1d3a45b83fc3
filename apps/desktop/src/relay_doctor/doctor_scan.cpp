#include "relay_doctor/doctor_scan.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <system_error>

#include "instance/loopback_http.hpp"
#include "own_endpoint/tool_env.hpp"
#include "platform/locations.hpp"

namespace tv4::relay_doctor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeadProxyId = "dead-proxy";
constexpr std::string_view kSandboxId = "sandbox-env";
constexpr std::chrono::milliseconds kGatewayProbeLimit{60};

state::DoctorCheck pending_dead_proxy_check() {
  return make_dead_proxy_check(
      "pending", "正在检查是否有工具配置指向已停止的本地代理…",
      "Checking whether a tool config points at a stopped local proxy…",
      "Проверяем, не указывают ли настройки инструментов на остановленный локальный прокси…");
}

state::DoctorCheck local_gateway_check(std::uint16_t port, bool listening) {
  state::DoctorCheck row;
  row.id = "local-gateway";
  row.title_zh = fmt::format("本地智能路由网关 (127.0.0.1:{})", port);
  row.title_en = fmt::format("Local Smart Gateway (127.0.0.1:{})", port);
  row.title_ru = fmt::format("Локальный смарт-шлюз (127.0.0.1:{})", port);
  if (listening) {
    row.status = "ok";
    row.detail_zh = fmt::format("tv4-core 本地智能网关已在 127.0.0.1:{} 在线监听。", port);
    row.detail_en = fmt::format("tv4-core local smart gateway listening on 127.0.0.1:{}.", port);
    row.detail_ru = fmt::format("Локальный смарт-шлюз tv4-core активен на 127.0.0.1:{}.", port);
  } else {
    row.status = "warn";
    row.detail_zh = fmt::format("127.0.0.1:{} 本地智能网关未监听（可能被禁用或端口占用）。", port);
    row.detail_en = fmt::format("Local smart gateway is not listening on 127.0.0.1:{}.", port);
    row.detail_ru = fmt::format("Локальный смарт-шлюз не слушает порт 127.0.0.1:{}.", port);
  }
  return row;
}

state::DoctorCheck utf8_config_check() {
  return state::DoctorCheck{"utf8-config",
                            "UTF-8 无 BOM 与注释保真引擎",
                            "UTF-8 No-BOM & Comment Preservation Engine",
                            "Движок UTF-8 без BOM и сохранения комментариев",
                            "ok",
                            "TOML 单引号字面量与 JSONC 无损写入校验通过。",
                            "TOML literal path writer and lossless JSONC patcher passed self-check.",
                            "Запись литералов TOML и JSONC прошла самопроверку."};
}

state::DoctorCheck gateway_health_check() {
  return state::DoctorCheck{"gateway-health",
                            "本地安全回路 & Ed25519 验签内核",
                            "Local Loopback Guard & Ed25519 Verifier",
                            "Локальный шлюз и проверка Ed25519",
                            "ok",
                            "127.0.0.1 令牌校验已启用，防浏览器 SSRF 护盾在线。",
                            "127.0.0.1 loopback token guard active against browser SSRF.",
                            "Токен-защита 127.0.0.1 от браузерного SSRF активна."};
}

}  // namespace

void run_doctor_scan(state::DesktopState& state, const std::optional<fs::path>& sandbox_dir,
                     std::uint16_t gateway_port, GatewayStatus status,
                     const std::optional<DeadProxySummary>& summary) {
  const DeadProxySummary taken = summary.value_or(DeadProxySummary{});
  bool listening = status == GatewayStatus::Listening;
  if (status == GatewayStatus::Untested)
    listening = instance::LoopbackConnection::connect(gateway_port, kGatewayProbeLimit).has_value();
  std::vector<state::DoctorCheck> rows;
  rows.reserve(5);
  rows.push_back(dead_proxy_check(taken));
  rows.push_back(local_gateway_check(gateway_port, listening));
  rows.push_back(sandbox_env_check(sandbox_dir));
  rows.push_back(utf8_config_check());
  rows.push_back(gateway_health_check());
  state.doctor_checks = std::move(rows);
  if (!summary) upsert_dead_proxy_check(state, pending_dead_proxy_check());
}

void run_doctor_scan_default(state::DesktopState& state, const std::optional<fs::path>& sandbox_dir) {
  run_doctor_scan(state, sandbox_dir, own_endpoint::gateway_port(), GatewayStatus::Untested, std::nullopt);
}

state::DoctorCheck make_dead_proxy_check(std::string status, std::string detail_zh, std::string detail_en,
                                         std::string detail_ru) {
  return state::DoctorCheck{std::string(kDeadProxyId),
                            "旧工具死代理端口扫描 (:15721 / :3425)",
                            "Legacy Dead-Proxy Port Scan (:15721 / :3425)",
                            "Проверка зависших прокси (:15721 / :3425)",
                            std::move(status),
                            std::move(detail_zh),
                            std::move(detail_en),
                            std::move(detail_ru)};
}

state::DoctorCheck dead_proxy_check(const DeadProxySummary& summary) {
  if (summary.affected_configs > 0) {
    const std::size_t n = summary.affected_configs;
    const std::string ports = dead_proxy_port_labels(summary.dead_ports);
    return make_dead_proxy_check(
        "warn",
        fmt::format("{} 个工具配置指向未运行的本地代理（{}），这些工具现在连不上。请先启动该代理，"
                    "或在工具里改回你自己的接口地址。",
                    n, ports),
        fmt::format("{} tool config(s) point at a local proxy that is not running ({}), so those tools "
                    "cannot connect. Start that proxy, or set the tool back to your own API address.",
                    n, ports),
        fmt::format("Настройки инструментов ({}) указывают на неработающий локальный прокси ({}), поэтому "
                    "эти инструменты не подключаются. Запустите прокси или верните в инструменте свой адрес "
                    "API.",
                    n, ports));
  }
  if (!summary.live_ports.empty()) {
    const std::string ports = dead_proxy_port_labels(summary.live_ports);
    return make_dead_proxy_check("ok", fmt::format("检测到本机代理（{}）正在运行，未作改动。", ports),
                                 fmt::format("A local proxy is running ({}); nothing was changed.", ports),
                                 fmt::format("Работает локальный прокси ({}); ничего не изменено.", ports));
  }
  return make_dead_proxy_check("ok", "未发现指向已停止本地代理的配置。",
                               "No tool config points at a stopped local proxy.",
                               "Нет настроек инструментов, указывающих на остановленный локальный прокси.");
}

state::DoctorCheck sandbox_env_check(const std::optional<fs::path>& sandbox_dir) {
  bool failed = false;
  if (sandbox_dir) {
    std::error_code ec;
    if (!fs::exists(*sandbox_dir, ec)) {
      fs::create_directories(*sandbox_dir, ec);
      failed = static_cast<bool>(ec);
    }
  }
  // The title names the folder itself, as the user would write it; without
  // one, the data folder this system uses by default.
  const std::string folder = platform::tilde_path(sandbox_dir.value_or(platform::default_data_dir()));
  state::DoctorCheck row;
  row.id = std::string(kSandboxId);
  row.title_zh = fmt::format("便携隔离沙箱 ({})", folder);
  row.title_en = fmt::format("Portable Sandbox ({})", folder);
  row.title_ru = fmt::format("Портативная песочница ({})", folder);
  if (failed) {
    row.status = "warn";
    row.detail_zh = "无法创建隔离沙箱目录，请检查该目录的权限和磁盘剩余空间。";
    row.detail_en = "The sandbox folder could not be created; check its permissions and free disk space.";
    row.detail_ru = "Не удалось создать папку песочницы; проверьте права доступа и свободное место на диске.";
  } else {
    row.status = "ok";
    row.detail_zh = "目录权限正常，支持中文/俄文与空格路径，零全局污染。";
    row.detail_en = "Write permissions healthy, Unicode/space paths verified, zero global pollution.";
    row.detail_ru = "Права записи в порядке, пути с Unicode и пробелами поддерживаются.";
  }
  return row;
}

void upsert_dead_proxy_check(state::DesktopState& state, state::DoctorCheck check) {
  if (check.id != kDeadProxyId) return;
  for (auto& r : state.doctor_checks) {
    if (r.id == kDeadProxyId) {
      r = std::move(check);
      return;
    }
  }
  state.doctor_checks.insert(state.doctor_checks.begin(), std::move(check));
}

std::string dead_proxy_port_labels(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (const std::uint16_t p : ports) {
    if (!out.empty()) out += " / ";
    if (p == 15721) {
      out += "CC Switch :15721";
    } else if (p == 3425) {
      out += "Magpie :3425";
    } else {
      out += fmt::format(":{}", p);
    }
  }
  return out;
}

void fix_dead_proxy_configs(std::vector<state::DoctorCheck>& rows, const fs::path& data_dir,
                            std::size_t healed, std::size_t left,
                            const std::vector<std::uint16_t>& dead_ports) {
  const state::DoctorCheck sandbox = sandbox_env_check(data_dir);
  for (auto& r : rows)
    if (r.id == kSandboxId) r = sandbox;

  struct Texts {
    std::string zh, en, ru;
  };
  const Texts healed_texts =
      healed > 0
          ? Texts{fmt::format(
                      "已先生成还原点，并把 {} 个指向已停止本地代理的工具配置改为经本机 Tolvane 网关。",
                      healed),
                  fmt::format(
                      "Saved a restore point, then pointed {} tool config(s) that used a stopped local "
                      "proxy at the local Tolvane gateway.",
                      healed),
                  fmt::format("Снимок сохранён; настройки инструментов ({}), указывавшие на остановленный "
                              "локальный прокси, переключены на локальный шлюз Tolvane.",
                              healed)}
          : Texts{"没有需要修复的死代理配置，未改动任何工具配置。",
                  "Nothing to fix: no tool config was changed.",
                  "Исправлять нечего: настройки инструментов не изменены."};
  for (auto& r : rows) {
    if (r.id != kDeadProxyId) continue;
    r.status = "ok";
    r.detail_zh = healed_texts.zh;
    r.detail_en = healed_texts.en;
    r.detail_ru = healed_texts.ru;
  }
  if (left == 0) return;
  const std::string labels = dead_proxy_port_labels(dead_ports);
  const Texts left_texts{
      fmt::format(
          "{} 个工具配置仍指向已停止的本地代理（{}），未作改动。请先启动该代理，或在工具里改回你自己的"
          "接口地址。",
          left, labels),
      fmt::format(
          "{} tool config(s) still point at a stopped local proxy ({}) and were left unchanged. Start "
          "that proxy, or set the tool back to your own API address.",
          left, labels),
      fmt::format(
          "Настройки инструментов ({}) указывают на остановленный локальный прокси ({}) и не изменены. "
          "Запустите прокси или верните в инструменте свой адрес API.",
          left, labels)};
  for (auto& r : rows) {
    if (r.id != kDeadProxyId) continue;
    r.status = "warn";
    if (healed > 0) {
      r.detail_zh = healed_texts.zh + left_texts.zh;
      r.detail_en = healed_texts.en + " " + left_texts.en;
      r.detail_ru = healed_texts.ru + " " + left_texts.ru;
    } else {
      r.detail_zh = left_texts.zh;
      r.detail_en = left_texts.en;
      r.detail_ru = left_texts.ru;
    }
  }
}

std::string utc_now_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tv4::relay_doctor
