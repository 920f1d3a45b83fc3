#pragma once

#include <nlohmann/json.hpp>

#include "importers/dead_proxy.hpp"

namespace tv4::server {

// Blocking: scans the tool configurations for known local router ports,
// probes each port found on 127.0.0.1, stores the findings and the probe in
// the dead-proxy cache and returns the probe for the doctor row:
// {"findings":[{"path","ports","dead_ports"}...],"probed_ports":{"<port>":alive}}.
nlohmann::json dead_proxy_scan_job(const importers::ScanInputs& inputs);

}  // namespace tv4::server
