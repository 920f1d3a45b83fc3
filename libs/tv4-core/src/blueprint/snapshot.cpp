/*
 * Stores a restore point for a list of files in a SQLite database. create_snapshot draws an id,
 * then writes one head row and one row per path, present or absent, inside a single transaction.
 * Every error returns before the commit, so a restore point is stored whole or not at all. The id
 * reaches the caller only after the commit succeeds.
 */
#include "blueprint/snapshot.hpp"
#include "digest/digest.hpp"
#include "fsio/fs.hpp"

#include <sys/stat.h>

#include <chrono>

#include "random/random.hpp"
#include "snapshot_store/store.hpp"
#include "text/utf8.hpp"

namespace tv4::blueprint {

namespace fs = std::filesystem;
using config_editor::ConfigEditorError;

// Sets the UUID version and variant bits over 16 random bytes, then writes each byte as two hex
// digits. The masks leave the other bits random: a byte 6 of 0xff becomes 0x4f, and a byte 8 of
// 0xff becomes 0xbf.
std::string new_snapshot_id() {
  std::string b = random::bytes(16);
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "snap_";
  // Unsigned bytes keep both indexes within 0 to 15; a negative char shifted right would index
  // before kHex.
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 0xf];
  }
  return id;
}

std::expected<std::string, ConfigEditorError> create_snapshot(const fs::path& db_path,
                                                              std::string_view app_id,
                                                              const std::vector<fs::path>& paths) {
  const std::string id = new_snapshot_id();
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 is stored as 0, not as a negative time.
  const std::int64_t created_at = secs < 0 ? 0 : static_cast<std::int64_t>(secs);

  auto sql = [](const sqlite::Error& e) { return ConfigEditorError::sqlite(e.text); };

  auto conn = snapshot_store::open_connection(db_path);
  if (!conn) return std::unexpected(conn.error());
  // A deferred transaction takes no write lock until the first INSERT; from then on the lock is
  // held while the files are read.
  auto tx = sqlite::Transaction::begin(*conn, "BEGIN DEFERRED");
  if (!tx) return std::unexpected(sql(tx.error()));

  {
    auto head = conn->prepare(
        "INSERT INTO snapshots (snapshot_id, app_id, created_at, rolled_back) VALUES (?1, ?2, ?3, 0)");
    if (!head) return std::unexpected(sql(head.error()));
    if (auto r = head->bind_text(1, id); !r) return std::unexpected(sql(r.error()));
    if (auto r = head->bind_text(2, app_id); !r) return std::unexpected(sql(r.error()));
    if (auto r = head->bind_int64(3, created_at); !r) return std::unexpected(sql(r.error()));
    if (auto r = head->run(); !r) return std::unexpected(sql(r.error()));
  }

  auto present = conn->prepare(
      "INSERT INTO snapshot_files (snapshot_id, original_path, existed, sha256_hex, content) "
      "VALUES (?1, ?2, 1, ?3, ?4)");
  if (!present) return std::unexpected(sql(present.error()));
  auto absent = conn->prepare(
      "INSERT INTO snapshot_files (snapshot_id, original_path, existed, sha256_hex, content) "
      "VALUES (?1, ?2, 0, NULL, NULL)");
  if (!absent) return std::unexpected(sql(absent.error()));

  for (const fs::path& path : paths) {
    const std::string text = text::decode_utf8_lossy(path.native());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // Anything but a regular file (a directory, a FIFO, a device) or one
      // over the limit fails the whole restore point.
      auto bytes = fsio::read_regular_file(path);
      if (!bytes) return std::unexpected(ConfigEditorError::io(bytes.error()));
      auto& s = *present;
      if (auto r = s.bind_text(1, id); !r) return std::unexpected(sql(r.error()));
      if (auto r = s.bind_text(2, text); !r) return std::unexpected(sql(r.error()));
      // Digest and content come from the same buffer, so they agree even if the file changes
      // meanwhile. The buffer outlives run and reset, as a borrowed binding needs.
      if (auto r = s.bind_text(3, digest::sha256_hex(*bytes)); !r) return std::unexpected(sql(r.error()));
      if (auto r = s.bind_blob_borrowed(4, *bytes); !r) return std::unexpected(sql(r.error()));
      if (auto r = s.run(); !r) return std::unexpected(sql(r.error()));
      // The statement is prepared once and has to be reset before the next path can bind to it.
      if (auto r = s.reset(); !r) return std::unexpected(sql(r.error()));
    } else {
      auto& s = *absent;
      if (auto r = s.bind_text(1, id); !r) return std::unexpected(sql(r.error()));
      if (auto r = s.bind_text(2, text); !r) return std::unexpected(sql(r.error()));
      if (auto r = s.run(); !r) return std::unexpected(sql(r.error()));
      if (auto r = s.reset(); !r) return std::unexpected(sql(r.error()));
    }
  }

  if (auto r = tx->commit(); !r) return std::unexpected(sql(r.error()));
  return id;
}

}  // namespace tv4::blueprint
