#include "app_state/ui_event.hpp"

namespace tv4::app_state {

nlohmann::ordered_json UiPushEvent::to_json() const {
  nlohmann::ordered_json j;
  std::visit(
      [&j](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, LoginOk>) {
          j["event"] = "login_ok";
          j["email"] = k.email;
        } else if constexpr (std::is_same_v<K, LoginError>) {
          j["event"] = "login_error";
          j["code"] = k.code;
        } else if constexpr (std::is_same_v<K, AuthChanged>) {
          j["event"] = "auth_changed";
          j["authenticated"] = k.authenticated;
        } else if constexpr (std::is_same_v<K, FocusTab>) {
          j["event"] = "focus_tab";
          j["tab"] = k.tab;
        } else {
          j["event"] = "state_updated";
        }
      },
      kind);
  return j;
}

}  // namespace tv4::app_state
