/*
 * Keeps the confirm cards that wait for an answer and the folders granted per thread, and builds
 * the digest and note a card carries. A turn adds its card with add_pending and waits on the cell;
 * answer_card takes the entry out, writes the verdict into that shared cell and wakes the turn.
 * The containers are passed by reference and not locked here, so callers must guard them; only the
 * cell has its own mutex.
 */
#include "agent/confirm/decisions.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"

namespace tv4::agent::confirm {

namespace {

nlohmann::ordered_json opt(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

// Both ends of a range are inclusive. Line feed and tab fall in the first one, so a cleaned note
// is a single line.
bool blanked(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x2029},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
  };
  return std::ranges::any_of(kRanges, [c](const Range& r) { return c >= r.lo && c <= r.hi; });
}

// Decodes one UTF-8 sequence at `i`; an invalid byte stands for U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 0x2) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: C3
      // 41 gives U+FFFD, then "A".
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void trim_threads(GrantedFolders& granted) {
  while (granted.recency.size() > kGrantedThreads) {
    granted.threads.erase(granted.recency.front());
    granted.recency.erase(granted.recency.begin());
  }
}

}  // namespace

void touch_recent(std::vector<std::string>& list, std::string_view text) {
  // Removing the old entry first keeps each text in the list once: touching a in [a, b, c] gives
  // [b, c, a]. `text` must not view an element of the list, as the erase would change it.
  if (auto it = std::ranges::find(list, text); it != list.end()) list.erase(it);
  list.emplace_back(text);
}

std::set<std::string> thread_folders(GrantedFolders& granted, std::string_view thread_id) {
  auto it = granted.threads.find(thread_id);
  if (it == granted.threads.end()) return {};
  touch_recent(granted.recency, thread_id);
  return it->second;
}

void grant_folder(GrantedFolders& granted, std::string_view thread_id, std::string_view folder) {
  auto it = granted.threads.find(thread_id);
  if (it == granted.threads.end())
    it = granted.threads.emplace(std::string(thread_id), std::set<std::string>{}).first;
  it->second.emplace(folder);
  touch_recent(granted.recency, thread_id);
  trim_threads(granted);
}

std::string card_digest(const agent::prepare::DigestInput& input) {
  nlohmann::ordered_json v;
  v["tool"] = input.tool;
  v["path"] = opt(input.path);
  v["file_id"] = opt(input.file_id);
  v["pre_sha256"] = opt(input.pre_sha256);
  v["post_sha256_or_command"] = opt(input.post_sha256_or_command);
  // Keys keep their insertion order, so reordering the assignments above changes the hash. Invalid
  // UTF-8 is replaced, where the default handler would throw.
  return digest::sha256_hex(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string clean_note(std::string_view note) {
  std::string out;
  std::size_t count = 0;
  std::size_t cut_at = std::string::npos;  // byte length after 299 code points
  for (std::size_t i = 0; i < note.size();) {
    char32_t c = next_code_point(note, i);
    if (blanked(c)) c = U' ';
    append_utf8(out, c);
    ++count;
    // A note of exactly 300 code points stays whole; at 301 the first 299 are kept and the
    // ellipsis makes 300.
    if (count == kNoteChars - 1) cut_at = out.size();
  }
  if (count > kNoteChars) {
    out.resize(cut_at);
    out += "…";
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool add_pending(PendingDecisions& pending, const std::string& call_id, PendingDecision entry) {
  // Without the purge, a card whose turn has ended would still block its call id.
  std::erase_if(pending, [](const auto& kv) { return kv.second.waiter.expired(); });
  return pending.emplace(call_id, std::move(entry)).second;
}

unsigned answer_card(PendingDecisions& pending, std::string_view call_id, std::string_view nonce,
                     std::string_view digest, bool approve) {
  auto it = pending.find(call_id);
  if (it == pending.end()) return 404;
  // The entry leaves the map before any check, so a card takes one answer: even a wrong nonce uses
  // it up, and a second request gets 404.
  PendingDecision entry = std::move(it->second);
  pending.erase(it);
  auto cell = entry.waiter.lock();
  if (!cell) return 404;
  // Both compared, whatever the first gave.
  const bool nonce_ok = same_secret(nonce, entry.nonce);
  const bool digest_ok = same_secret(digest, entry.digest);
  {
    std::lock_guard lock(cell->mutex);
    // Approval with a wrong digest stores false and returns 409; a refusal with both values right
    // stores false and returns 204.
    if (!cell->approved) cell->approved = approve && nonce_ok && digest_ok;
  }
  cell->wake->notify();
  return nonce_ok && digest_ok ? 204 : 409;
}

}  // namespace tv4::agent::confirm
