#include "redact_harness.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "agent/redact/redact.hpp"

namespace tv4::fuzz {

namespace {

constexpr std::array<PlantedSecret, 12> kPlanted = {{
    {"ANTHROPIC_API_KEY=sk-ant-api03-Qm7vX2pL9sK4dR8tY1wZ6cB3nH5jF0gAeU",
     "Qm7vX2pL9sK4dR8tY1wZ6cB3nH5jF0gAeU"},
    {"key sk-proj-T4kq8WzL2mN6vB9xC1rD5sF7gH3jK0pQ", "T4kq8WzL2mN6vB9xC1rD5sF7gH3jK0pQ"},
    {"token ghp_R2d4F6h8J0k2L4m6N8p0Q2r4S6t8V0w2X4y6", "R2d4F6h8J0k2L4m6N8p0Q2r4S6t8V0w2X4y6"},
    {"aws AKIAZ7QW3ER5TY6UI8OP", "Z7QW3ER5TY6UI8OP"},
    {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
     "dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U"},
    {"Authorization: Bearer Zx9Cv8Bn7Mm6Lk5Jh4Gf3Dd2Ss1Aa0Qq", "Zx9Cv8Bn7Mm6Lk5Jh4Gf3Dd2Ss1Aa0Qq"},
    {"curl -H 'authorization: bearer Pp0Oo9Ii8Uu7Yy6Tt5Rr4Ee3Ww2'", "Pp0Oo9Ii8Uu7Yy6Tt5Rr4Ee3Ww2"},
    {"remote https://ada:Sup3rS3cretPw@git.example.com/repo.git", "Sup3rS3cretPw"},
    {"-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN OPENSSH PRIVATE KEY-----\n"},
    {"slack xoxb-2048-1024-Hq7Wd3Kf9Lz", "Hq7Wd3Kf9Lz"},
    {"vendor vnl-8Fj2Kd9Lq4Wz7Xc1Vb5N", "8Fj2Kd9Lq4Wz7Xc1Vb5N"},
    {"password: Tr0ub4dor&3", "Tr0ub4dor&3"},
}};

}  // namespace

std::span<const PlantedSecret> planted_secrets() { return kPlanted; }

std::optional<std::string> check_redaction(std::string_view data) {
  const auto first = agent::redact::apply_redaction_rules(data);
  if ((first.count == 0) != (first.text == data))
    return fmt::format("count {} disagrees with the text", first.count);
  const auto second = agent::redact::apply_redaction_rules(first.text);
  if (second.count != 0 || second.text != first.text) {
    return fmt::format("a second pass masked {} more", second.count);
  }
  // The JSON walk over a string is the text rules (only valid UTF-8 can be a JSON string).
  nlohmann::json value = std::string(data);
  try {
    (void)value.dump();
    const std::size_t n = agent::redact::redact_json_value(value);
    if (n != first.count || value.get<std::string>() != first.text) return std::string("JSON walk disagrees");
  } catch (const nlohmann::json::exception&) {
  }
  for (const auto& p : kPlanted) {
    std::string text(data);
    text += '\n';
    text += p.line;
    // A key block's body line is what must go.
    if (p.secret.starts_with("-----BEGIN")) text += "\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n";
    const auto r = agent::redact::apply_redaction_rules(text);
    const std::string_view must_go = p.secret.starts_with("-----BEGIN")
                                         ? std::string_view("b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ")
                                         : p.secret;
    if (r.text.find(must_go) != std::string::npos) return fmt::format("planted secret survived: {}", p.line);
  }
  return std::nullopt;
}

}  // namespace tv4::fuzz
