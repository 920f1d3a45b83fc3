#include "main/gateway_token.hpp"

#include <fmt/format.h>

#include "app/log.hpp"
#include "local_gateway/token.hpp"
#include "vault/vault.hpp"

namespace tv4::main {

namespace {

class VaultSlot : public local_gateway::TokenSlot {
 public:
  explicit VaultSlot(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::optional<std::string> load() override {
    return vault::load_secret(dir_, local_gateway::kTokenSlotName);
  }
  std::expected<void, std::string> store(std::string_view token) override {
    return vault::store_secret(dir_, local_gateway::kTokenSlotName, token);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

std::string local_gateway_token(const std::filesystem::path& vault_dir) {
  VaultSlot slot(vault_dir);
  local_gateway::RunToken run = local_gateway::resolve_run_token(slot);
  if (run.store_error) {
    app::log_warning(fmt::format("warning: failed to keep the local gateway token for the next start: {}",
                                 *run.store_error));
  }
  return std::move(run.token);
}

}  // namespace tv4::main
