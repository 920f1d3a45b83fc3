/*
 * Maps runtime kinds to their two spellings and parses the lower-case one back.
 */
#include "runtime/kind.hpp"

namespace tv4::runtime {

std::string_view runtime_kind_name(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::Node: return "node";
    case RuntimeKind::Uv: return "uv";
    case RuntimeKind::Mingit: return "mingit";
  }
  return "node";
}

std::string_view runtime_kind_display(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::Node: return "Node";
    case RuntimeKind::Uv: return "Uv";
    case RuntimeKind::Mingit: return "Mingit";
  }
  return "Node";
}

// Matches exactly, so "Node" gives none. It must accept what runtime_kind_name returns, or stored
// names stop reading back.
std::optional<RuntimeKind> parse_runtime_kind(std::string_view name) {
  if (name == "node") return RuntimeKind::Node;
  if (name == "uv") return RuntimeKind::Uv;
  if (name == "mingit") return RuntimeKind::Mingit;
  return std::nullopt;
}

}  // namespace tv4::runtime
