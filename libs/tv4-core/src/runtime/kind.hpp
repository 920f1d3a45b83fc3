#pragma once

#include <optional>
#include <string_view>

namespace tv4::runtime {

// The runtimes the sandbox can hold.
enum class RuntimeKind { Node, Uv, Mingit };

// "node", "uv", "mingit": the JSON and file form.
std::string_view runtime_kind_name(RuntimeKind kind);
// "Node", "Uv", "Mingit": the form shown in progress texts and plan labels.
std::string_view runtime_kind_display(RuntimeKind kind);
std::optional<RuntimeKind> parse_runtime_kind(std::string_view name);

}  // namespace tv4::runtime
