#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace tv4::app_state {

// A value pushed to every open UI event stream.
struct UiPushEvent {
  struct LoginOk {
    std::string email;
  };
  struct LoginError {
    std::string code;
  };
  struct AuthChanged {
    bool authenticated;
  };
  struct FocusTab {
    std::string tab;
  };
  struct StateUpdated {};
  std::variant<LoginOk, LoginError, AuthChanged, FocusTab, StateUpdated> kind;

  // The wire form: `event` first, then the kind's fields.
  nlohmann::ordered_json to_json() const;
};

}  // namespace tv4::app_state
