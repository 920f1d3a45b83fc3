// No private key belongs in the sources: not the private half of a key the
// program pins (anyone holding it could answer as the cloud), and no private
// key block at all. The scan covers every file git tracks or would track.

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/process.hpp"
#include "seal/codec.hpp"
#include "seal/ed25519.hpp"
#include "seal/keys.hpp"
#include "seal/primitives.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4::seal;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_key_text_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/' ||
         c == '_' || c == '-';
}

// Every 32-byte value written out in the text as 64 hex digits or as base64
// (either alphabet, padded or not), standing alone.
std::set<std::string> raw_32_byte_values(std::string_view text) {
  std::set<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_key_text_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && is_key_text_char(text[e])) ++e;
    std::string_view run = text.substr(i, e - i);
    std::size_t pad = 0;
    while (e + pad < text.size() && text[e + pad] == '=') ++pad;
    if (run.size() == 64 && std::all_of(run.begin(), run.end(), is_hex_digit)) {
      if (auto raw = hex_decode(run)) out.insert(*raw);
    } else if (run.size() == 43 && pad <= 1) {
      std::string url(run);
      for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
      if (auto raw = base64url_decode(url); raw && raw->size() == 32) out.insert(*raw);
    }
    i = e + pad;
  }
  return out;
}

// The private key blocks of the text that really hold a key: OpenSSL reads
// them (plain or encrypted PKCS#8, traditional RSA or EC), or they are an
// OpenSSH key. Made-up blocks in test texts hold no key.
std::vector<std::string> private_key_blocks(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    const std::size_t label_end = text.find("-----", at + kBegin.size());
    if (label_end == std::string_view::npos) break;
    const std::string label(text.substr(at + kBegin.size(), label_end - at - kBegin.size()));
    const std::string end_line = "-----END " + label + "-----";
    const std::size_t end = text.find(end_line, label_end);
    if (!label.ends_with("PRIVATE KEY") || end == std::string_view::npos) {
      at = label_end;
      continue;
    }
    const std::string block(text.substr(at, end + end_line.size() - at));
    at = end + end_line.size();
    bool real = false;
    if (label == "OPENSSH PRIVATE KEY") {
      std::string body;
      const std::size_t body_at = block.find('\n');
      for (std::size_t j = body_at == std::string::npos ? block.size() : body_at; j < block.size(); ++j) {
        if (block[j] != '\n' && block[j] != '\r' && block[j] != '-') body += block[j];
        if (block[j] == '-') break;
      }
      auto raw = base64_decode(body);
      real = raw && raw->starts_with(std::string_view("openssh-key-v1\0", 15));
    } else {
      BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
      if (label == "ENCRYPTED PRIVATE KEY") {
        X509_SIG* sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
        real = sig != nullptr;
        X509_SIG_free(sig);
      } else {
        EVP_PKEY* key = PEM_read_bio_PrivateKey(
            bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
        real = key != nullptr;
        EVP_PKEY_free(key);
      }
      BIO_free(bio);
    }
    if (real) out.push_back(label);
  }
  return out;
}

// A 32-byte value is a private half of a pinned key when it derives the
// pinned seal key (as an X25519 secret) or the pinned verifying key (as an
// Ed25519 seed).
struct PinnedKeys {
  Key32 seal{};
  std::string verifying;
  bool private_half(const std::string& raw) const {
    Key32 secret{};
    std::copy(raw.begin(), raw.end(), secret.begin());
    if (x25519_public_key(secret) == seal) return true;
    auto signing = SigningKey::from_seed(raw);
    return signing && signing->verifying_key().bytes() == verifying;
  }
};

PinnedKeys pinned() {
  auto seal = pinned_seal_key();
  auto verifying = pinned_verifying_key();
  if (!seal || !verifying) throw std::runtime_error("the pinned keys do not parse");
  return {*seal, std::string(verifying->bytes())};
}

TEST(SourceTreeKeys, TheScanFindsPrivateHalvesAndKeyBlocks) {
  const Key32 secret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  const std::string raw(view(secret));
  auto signing = SigningKey::from_seed(raw);
  ASSERT_TRUE(signing);
  const PinnedKeys as_seal{x25519_public_key(secret), "unrelated"};
  const PinnedKeys as_signing{Key32{}, std::string(signing->verifying_key().bytes())};
  const std::string hex = hex_encode(raw);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string b64 = base64_encode(raw);
  std::string b64_bare = base64url_encode(raw);
  for (const std::string& text : {"k = \"" + hex + "\";", upper + "\n", "seed: " + b64, "(" + b64_bare + ")",
                                  "x" + hex + " \n" + hex}) {
    const auto found = raw_32_byte_values(text);
    ASSERT_EQ(found.count(raw), 1u) << text;
    EXPECT_TRUE(as_seal.private_half(raw));
    EXPECT_TRUE(as_signing.private_half(raw));
  }
  // Longer or shorter runs are other things (digests, ids).
  EXPECT_TRUE(raw_32_byte_values(hex + "00").empty());
  EXPECT_TRUE(raw_32_byte_values(hex.substr(2)).empty());
  EXPECT_FALSE(as_seal.private_half(std::string(32, '\x07')));

  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  ASSERT_TRUE(ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1);
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  const std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(private_key_blocks("before\n" + pem + "after"), (std::vector<std::string>{"PRIVATE KEY"}));
  const std::string made_up = std::string("-----BEGIN ") +
                              "RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34Gkx\n-----END " +
                              "RSA PRIVATE KEY-----";
  EXPECT_TRUE(private_key_blocks(made_up).empty());
}

TEST(SourceTreeKeys, NoPrivateKeyIsInTheSources) {
  const fs::path root(TV4_SOURCE_DIR);
  if (!fs::exists(root / ".git")) GTEST_SKIP() << "not a git checkout";
  tv4::runtime::CommandSpec ls("git");
  ls.arg("-C")
      .arg(root.string())
      .arg("ls-files")
      .arg("-z")
      .arg("--cached")
      .arg("--others")
      .arg("--exclude-standard");
  auto listed = tv4::runtime::run_with_timeout(ls, std::chrono::seconds(60));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->exit_code, 0) << listed->stderr_text;

  const PinnedKeys keys = pinned();
  std::size_t scanned = 0;
  std::string_view names = listed->stdout_text;
  while (!names.empty()) {
    const std::size_t nul = names.find('\0');
    const std::string name(names.substr(0, nul));
    names = nul == std::string_view::npos ? std::string_view{} : names.substr(nul + 1);
    const fs::path file = root / name;
    std::error_code ec;
    if (name.empty() || !fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    const std::string text = read_all(file);
    ++scanned;
    for (const auto& raw : raw_32_byte_values(text)) {
      EXPECT_FALSE(keys.private_half(raw)) << name << " holds the private half of a pinned cloud key";
    }
    for (const auto& label : private_key_blocks(text)) {
      ADD_FAILURE() << name << " holds a private key (" << label << ")";
    }
  }
  EXPECT_GT(scanned, 100u);
}

}  // namespace
