#pragma once
// Finding a program on a PATH text and shaping what it printed: shared by the
// diagnostics and the command templates, so both see the same program for a
// name.

#include <optional>
#include <string>
#include <string_view>

#include "agent/prepare/path_policy.hpp"

namespace tv4::agent::tools::diag {

// True when the name's part before its first "." is a reserved device name.
bool is_reserved_device_name(std::string_view name);

// The first PATH entry holding `name` as a regular file with an execute bit;
// entries that are not absolute, not UTF-8 or fail the path syntax check are
// skipped. Names with separators, "." or ".." never match.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_text);

// The line redacted without its trailing CR/LF, which are kept as they were.
std::string redact_line(std::string_view line);

}  // namespace tv4::agent::tools::diag

namespace tv4::agent::tools::templates {

// Extension "bat" or "cmd", in any case.
bool is_batch_file(std::string_view path);

// Standard output, then the standard error when it is not blank, on a line of
// its own. With `per_line_redaction` every line goes through the redaction of
// system output.
std::string join_output(std::string_view out, std::string_view err, bool per_line_redaction);

}  // namespace tv4::agent::tools::templates
