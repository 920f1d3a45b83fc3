#include "agent_tools/templates.hpp"

#include "driver/outcome.hpp"

namespace tv4::templates {

std::expected<TemplateRun, nlohmann::json> run_template_task(const PreparedTemplate&,
                                                             const exec::CommandRunner&) {
  return std::unexpected(driver::not_implemented_error());
}

}  // namespace tv4::templates
