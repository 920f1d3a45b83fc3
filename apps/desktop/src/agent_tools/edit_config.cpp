#include "agent_tools/edit_config.hpp"

#include "driver/outcome.hpp"

namespace tv4::edit {

std::expected<nlohmann::json, nlohmann::json> apply_edit_config_task(const PreparedEdit&,
                                                                     const std::filesystem::path&) {
  return std::unexpected(driver::not_implemented_error());
}

}  // namespace tv4::edit
