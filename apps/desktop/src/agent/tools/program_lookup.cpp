#include "agent/tools/program_lookup.hpp"

#include <sys/stat.h>

#include "agent/redact/redact.hpp"
#include "text/text.hpp"

namespace tv4::agent::tools::diag {

bool is_reserved_device_name(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  return agent::prepare::check_path_syntax(std::string("/") + std::string(stem)) ==
         agent::prepare::PathRejection::DeviceName;
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_text) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos ||
      is_reserved_device_name(name)) {
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= path_text.size()) {
    std::size_t end = path_text.find(':', start);
    if (end == std::string_view::npos) end = path_text.size();
    const std::string_view entry = path_text.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry.front() != '/' || !agent::prepare::is_valid_utf8(entry) ||
        agent::prepare::check_path_syntax(entry)) {
      continue;
    }
    std::string candidate(entry);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
      return candidate;
  }
  return std::nullopt;
}

std::string redact_line(std::string_view line) {
  std::size_t body = line.size();
  while (body > 0 && (line[body - 1] == '\n' || line[body - 1] == '\r')) --body;
  std::string out = agent::redact::redact_text(line.substr(0, body)).text;
  out.append(line.substr(body));
  return out;
}

}  // namespace tv4::agent::tools::diag

namespace tv4::agent::tools::templates {

bool is_batch_file(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = text::ascii_lower(name.substr(dot + 1));
  return ext == "bat" || ext == "cmd";
}

std::string join_output(std::string_view out, std::string_view err, bool per_line_redaction) {
  std::string joined(out);
  if (!text::is_blank(err)) {
    if (!joined.empty() && joined.back() != '\n') joined += '\n';
    joined.append(err);
  }
  if (!per_line_redaction) return joined;
  std::string redacted;
  redacted.reserve(joined.size());
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t nl = joined.find('\n', start);
    const std::size_t end = nl == std::string::npos ? joined.size() : nl + 1;
    redacted += agent::tools::diag::redact_line(std::string_view(joined).substr(start, end - start));
    start = end;
  }
  return redacted;
}

}  // namespace tv4::agent::tools::templates
