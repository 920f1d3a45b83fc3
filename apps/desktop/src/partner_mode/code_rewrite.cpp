#include "partner_mode/code_rewrite.hpp"

#include <algorithm>

#include "partner_mode/contracts.hpp"
#include "partner_mode/guard.hpp"
#include "partner_mode/vendor.hpp"
#include "text/text.hpp"

namespace tv4::partner_mode {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_path_char(char c) {
  return is_alnum(c) || c == '%' || c == '-' || c == '_' || c == '{' || c == '}' || c == '~';
}

// The end of the path starting at `i` (a run of "/" plus segments).
std::size_t path_end(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] == '/') {
    std::size_t k = i + 1;
    while (k < s.size()) {
      if (is_path_char(s[k])) {
        ++k;
      } else if (s[k] == '.' && k > i + 1 && k + 1 < s.size() && is_path_char(s[k + 1])) {
        ++k;
      } else {
        break;
      }
    }
    if (k == i + 1) return k;  // a "/" without a segment closes the path
    i = k;
  }
  return i;
}

// The end of an optional ":port" at `i`, or `i` itself.
std::size_t port_end(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != ':') return i;
  std::size_t k = i + 1;
  while (k < s.size() && is_digit(s[k])) ++k;
  if (k == i + 1) return i;
  if (k < s.size() && (is_alnum(s[k]) || s[k] == '-' || s[k] == '_')) return i;
  return k;
}

// A host ends here: the end of the text, or a character that cannot
// continue it ("." only when no label follows).
bool host_ends(std::string_view s, std::size_t i) {
  if (i >= s.size()) return true;
  if (is_alnum(s[i]) || s[i] == '-') return false;
  return !(s[i] == '.' && i + 1 < s.size() && is_alnum(s[i + 1]));
}

// Length of the API host starting at `i` of the lower-cased text, or 0.
std::size_t api_host_at(std::string_view lower, std::size_t i) {
  for (const auto& h : vendor_api_hosts()) {
    if (lower.compare(i, h.size(), h) == 0 && host_ends(lower, i + h.size())) return h.size();
  }
  return 0;
}

bool prefix_match(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

std::string scheme_urls(std::string_view s, const PartnerRewriteContext& ctx) {
  const std::string lower = text::ascii_lower(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t scheme = 0;
    if (lower.compare(i, 8, "https://") == 0) {
      scheme = 8;
    } else if (lower.compare(i, 7, "http://") == 0) {
      scheme = 7;
    }
    if (scheme > 0) {
      if (std::size_t h = api_host_at(lower, i + scheme); h > 0) {
        const std::size_t after_port = port_end(s, i + scheme + h);
        const std::size_t end = path_end(s, after_port);
        out += rewrite_api_path(s.substr(after_port, end - after_port), ctx);
        i = end;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string bare_hosts(std::string_view s, const PartnerRewriteContext& ctx) {
  const std::string lower = text::ascii_lower(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const bool free_start =
        i == 0 || !(is_alnum(s[i - 1]) || std::string_view("-./@").find(s[i - 1]) != std::string_view::npos);
    if (free_start) {
      if (std::size_t h = api_host_at(lower, i); h > 0) {
        const std::size_t after_port = port_end(s, i + h);
        const std::size_t end = path_end(s, after_port);
        const std::string_view path = s.substr(after_port, end - after_port);
        if (path.empty() || path == "/") {
          out += ctx.relay_host;
          out += path;
        } else {
          out += rewrite_api_path(path, ctx);
        }
        i = end;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// The vendor's site hosts in code (on the text after the URL rewrite).
std::string code_hosts(std::string_view s, const PartnerRewriteContext& ctx) {
  const auto& contract = strip_contract();
  const std::string lower = text::ascii_lower(s);
  const Placeholders ph = placeholders(ctx.lang);
  std::vector<CommandSegment> segments;
  std::vector<TextRange> downloads;
  bool segmented = false;
  std::string out;
  std::size_t copied = 0;    // bytes of `s` already in `out`
  std::size_t prev_end = 0;  // end of the previous replacement
  std::size_t pos = 0;
  auto word_char = [](char c) { return is_alnum(c) || c == '-' || c == '_'; };
  std::vector<std::size_t> next(contract.domains.size(), 0);
  std::vector<bool> fresh(contract.domains.size(), false);
  while (pos < s.size()) {
    std::size_t at = std::string::npos;
    std::size_t len = 0;
    for (std::size_t d = 0; d < contract.domains.size(); ++d) {
      // Each domain's next occurrence is searched again only once passed.
      if (!fresh[d] || (next[d] != std::string::npos && next[d] < pos)) {
        next[d] = lower.find(contract.domains[d], pos);
        fresh[d] = true;
      }
      if (next[d] < at) {
        at = next[d];
        len = contract.domains[d].size();
      }
    }
    if (at == std::string::npos) break;
    const std::size_t dom_end = at + len;
    const bool counts =
        (at == 0 || !word_char(s[at - 1])) &&
        (dom_end == s.size() || (!word_char(s[dom_end]) &&
                                 !(s[dom_end] == '.' && dom_end + 1 < s.size() && is_alnum(s[dom_end + 1]))));
    if (!counts) {
      pos = at + 1;
      continue;
    }
    std::size_t start = at;
    while (start >= 2 && s[start - 1] == '.') {
      std::size_t k = start - 1;
      while (k > 0 && (is_alnum(s[k - 1]) || s[k - 1] == '-')) --k;
      if (k == start - 1) break;
      start = k;
    }
    if (start >= 2 && s[start - 2] == '*' && s[start - 1] == '.') {
      start -= 2;
    } else if (start >= 1 && s[start - 1] == '.') {
      start -= 1;
    }
    bool scheme = false;
    if (start >= 8 && lower.compare(start - 8, 8, "https://") == 0) {
      start -= 8;
      scheme = true;
    } else if (start >= 7 && lower.compare(start - 7, 7, "http://") == 0) {
      start -= 7;
      scheme = true;
    }
    const std::size_t authority_end = port_end(s, dom_end);
    const std::size_t end = path_end(s, authority_end);
    pos = end > at ? end : at + 1;
    if (start < prev_end || (start > 0 && (is_alnum(s[start - 1]) || s[start - 1] == '@' ||
                                           s[start - 1] == '/' || s[start - 1] == '_'))) {
      continue;
    }
    const std::string_view path = s.substr(authority_end, end - authority_end);
    std::string replacement;
    if (!path.empty() && path != "/") {
      std::string_view first = path.substr(1);
      first = first.substr(0, first.find('/'));
      const std::string seg = text::ascii_lower(first);
      if (std::find(contract.api_path_segments.begin(), contract.api_path_segments.end(), seg) ==
          contract.api_path_segments.end()) {
        continue;
      }
      replacement = std::string(ph.base) + std::string(path);
    } else if (scheme) {
      if (!segmented) {
        segments = command_segments(s);
        downloads = find_download_words(s);
        segmented = true;
      }
      auto seg = std::upper_bound(segments.begin(), segments.end(), start,
                                  [](std::size_t p, const CommandSegment& c) { return p < c.end; });
      if (seg != segments.end() && seg->begin <= start &&
          download_word_within(downloads, seg->begin, start)) {
        continue;
      }
      replacement = std::string(ph.base) + std::string(path);
    } else {
      std::size_t k = end;
      while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
      if (k < s.size() && s[k] == '|') continue;
      replacement = std::string(ph.host) + std::string(path);
    }
    out.append(s.substr(copied, start - copied));
    out += replacement;
    copied = end;
    prev_end = end;
  }
  out.append(s.substr(copied));
  return out;
}

template <typename Unguarded>
std::string around_guarded(std::string_view s, const PartnerRewriteContext& ctx, Unguarded unguarded) {
  std::string out;
  std::size_t at = 0;
  for (const auto& part : find_guarded_parts(s)) {
    if (part.begin > at) out += unguarded(s.substr(at, part.begin - at), ctx);
    out += key_rewrite(s.substr(part.begin, part.end - part.begin), ctx);
    at = part.end;
  }
  if (at < s.size() || out.empty()) out += unguarded(s.substr(at), ctx);
  return out;
}

}  // namespace

std::string language_key(std::string_view lang) {
  std::string key = text::ascii_lower(text::trim(lang));
  if (auto dash = key.find('-'); dash != std::string::npos) key.resize(dash);
  return key;
}

Placeholders placeholders(std::string_view lang) {
  const std::string key = language_key(lang);
  if (key == "zh") return {"<你的中转密钥>", "<你的中转地址>", "<你的中转主机>"};
  if (key == "ru") return {"<API-ключ вашего ретранслятора>", "<your relay base URL>", "<your relay host>"};
  return {"<your relay API key>", "<your relay base URL>", "<your relay host>"};
}

const std::vector<std::string>& vendor_api_hosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> out;
    for (auto label : kVendorApiHostLabels)
      out.push_back(std::string(label) + "." + strip_contract().domains.front());
    return out;
  }();
  return hosts;
}

std::string rewrite_code_part(std::string_view stretch, const PartnerRewriteContext& ctx) {
  return around_guarded(stretch, ctx, rewrite_unguarded_part);
}

std::string rewrite_prose_run(std::string_view stretch, const PartnerRewriteContext& ctx) {
  return around_guarded(stretch, ctx, url_rewrite);
}

std::string url_rewrite(std::string_view stretch, const PartnerRewriteContext& ctx) {
  return key_rewrite(bare_hosts(scheme_urls(stretch, ctx), ctx), ctx);
}

std::string rewrite_unguarded_part(std::string_view stretch, const PartnerRewriteContext& ctx) {
  return code_hosts(url_rewrite(stretch, ctx), ctx);
}

std::string key_rewrite(std::string_view s, const PartnerRewriteContext& ctx) {
  if (s.find(kVendorKeyPrefix) == std::string_view::npos) return std::string(s);
  const std::string_view placeholder = placeholders(ctx.lang).key;
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, kVendorKeyPrefix.size(), kVendorKeyPrefix) == 0 && (i == 0 || !is_alnum(s[i - 1]))) {
      std::size_t k = i + kVendorKeyPrefix.size();
      while (k < s.size() && (is_alnum(s[k]) || s[k] == '_' || s[k] == '-')) ++k;
      out += placeholder;
      i = k;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::string rewrite_api_path(std::string_view path, const PartnerRewriteContext& ctx) {
  const std::string base_placeholder(placeholders(ctx.lang).base);
  auto base = [&](const std::optional<std::string>& b) { return b ? *b : base_placeholder; };
  for (std::string_view p : {"/api", "/anthropic", "/claude"}) {
    if (prefix_match(path, p)) return base(ctx.anthropic_base) + std::string(path.substr(p.size()));
  }
  if (prefix_match(path, "/v1/messages")) return base(ctx.anthropic_base) + std::string(path);
  if (prefix_match(path, "/openai/v1")) return base(ctx.openai_base) + std::string(path.substr(10));
  if (prefix_match(path, "/openai")) {
    return (ctx.openai_base ? strip_v1_suffix(*ctx.openai_base) : base_placeholder) +
           std::string(path.substr(7));
  }
  if (prefix_match(path, "/v1")) return base(ctx.openai_base) + std::string(path.substr(3));
  return base_placeholder + std::string(path);
}

std::string strip_v1_suffix(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.size() >= 3 && text::ascii_lower(base.substr(base.size() - 3)) == "/v1") base.remove_suffix(3);
  return std::string(base);
}

bool ends_with_v1(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base.size() >= 3 && text::ascii_lower(base.substr(base.size() - 3)) == "/v1";
}

}  // namespace tv4::partner_mode
