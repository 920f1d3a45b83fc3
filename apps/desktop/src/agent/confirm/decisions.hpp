#pragma once
// Confirm cards waiting for the user's answer, and the folders the user let
// the assistant read per conversation thread. Both live in the application
// state for the whole process and are never saved.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prepare/prepare.hpp"
#include "http/async.hpp"

namespace tv4::agent::confirm {

inline constexpr std::size_t kGrantedThreads = 64;
inline constexpr std::size_t kNoteChars = 300;

// The one answer of a card, from the decision request to the waiting turn.
struct DecisionCell {
  std::mutex mutex;
  std::optional<bool> approved;
  std::shared_ptr<http::Signal> wake = http::Signal::make();
};

// A waiting card. The waiter owns the cell; once it has gone the entry is stale.
struct PendingDecision {
  std::string nonce;
  std::string digest;
  std::weak_ptr<DecisionCell> waiter;
};
using PendingDecisions = std::map<std::string, PendingDecision, std::less<>>;

struct GrantedFolders {
  std::map<std::string, std::set<std::string>, std::less<>> threads;
  std::vector<std::string> recency;  // least recently used first
};

// Moves `text` to the back of the list.
void touch_recent(std::vector<std::string>& list, std::string_view text);
// The thread's folders (none when unknown); a known thread becomes the newest.
std::set<std::string> thread_folders(GrantedFolders& granted, std::string_view thread_id);
// Adds the folder to the thread, which becomes the newest; the oldest threads
// fall out past the limit.
void grant_folder(GrantedFolders& granted, std::string_view thread_id, std::string_view folder);

// 64 lower-case hex digits: SHA-256 of {"tool","path","file_id","pre_sha256",
// "post_sha256_or_command"} in that order, compact, absent members null.
std::string card_digest(const agent::prepare::DigestInput& input);
// Format and invisible characters become blanks; longer than 300 code points:
// 299 and "…".
std::string clean_note(std::string_view note);
// Equal length and equal bytes, in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// Purges stale entries, then adds one; false when the call id already waits.
bool add_pending(PendingDecisions& pending, const std::string& call_id, PendingDecision entry);

// Answers a card: 204 nonce and digest matched, 409 they did not (the card is
// declined), 404 no card waits under this id.
unsigned answer_card(PendingDecisions& pending, std::string_view call_id, std::string_view nonce,
                     std::string_view digest, bool approve);

}  // namespace tv4::agent::confirm
