#pragma once

// A stand-in for the vendor's cloud on loopback: it opens sealed requests
// with its X25519 secret and answers with signed, sealed envelopes, so client
// code can run its real path against it through TV4_CLOUD_API_BASE.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "seal/bytes.hpp"
#include "seal/ed25519.hpp"

namespace tv4::test {

// The server's key pairs: X25519 for opening requests, Ed25519 for signing answers.
struct CloudKeys {
  seal::Key32 seal_secret{};
  seal::Key32 seal_public{};
  seal::SigningKey signing;

  // The pairs whose public halves are built into the program: the build tree
  // made them, and only its own configuration holds their private halves.
  static CloudKeys built_in();
  // Fresh pairs, for tests that hand the client replacement keys.
  static CloudKeys generate();
  std::string seal_public_hex() const;
  std::string verifying_key_hex() const;
};

// A request envelope as the server opened it.
struct OpenedRequest {
  std::string kid;
  std::uint64_t ts = 0;
  seal::Nonce16 nonce{};
  seal::Key32 enc{};
  seal::Key32 ct_digest{};
  std::string plaintext;
};

// The server side of a request: parse, derive with the seal secret, decrypt
// against the request line. The error text says which step failed.
std::expected<OpenedRequest, std::string> open_request(const CloudKeys& keys, std::string_view request_line,
                                                       std::string_view envelope_body);

struct AnswerContent {
  std::uint16_t status = 200;
  std::string plaintext = "{}";
  std::string kid = "tv4-prod-2026-v2";
  std::optional<std::uint64_t> ts;  // now when unset
  bool flip_signature_byte = false;
};
// The signed, sealed answer envelope for an opened request.
std::string seal_answer(const CloudKeys& keys, const OpenedRequest& request, const AnswerContent& answer);

class FakeCloud {
 public:
  struct Call {
    std::string method;
    std::string path;
    http::Headers headers;
    std::string body;                     // the envelope as received
    std::optional<OpenedRequest> opened;  // none when it did not open
    std::string open_error;
  };
  // What to send back. Without `raw_body` the answer is sealed for the call;
  // with it those bytes go out as they are.
  // One piece of a streamed answer; `before` runs on the sending thread
  // first (a pause, or a gate the test opens).
  struct StreamPart {
    std::string bytes;
    std::function<void()> before;
  };
  struct Answer {
    AnswerContent content;
    std::string content_type = "application/vnd.tolvane.envelope+json";
    std::optional<std::string> raw_body;
    // Streamed answers go out as they are, piece by piece, with the
    // content's status (stream answers are not envelopes).
    std::optional<std::vector<StreamPart>> stream;
  };
  using Handler = std::function<Answer(const Call&)>;
  // The cloud's plain JSON routes (login settings, login exchange): an answer
  // here goes out as it is, before any envelope is opened.
  using PlainHandler = std::function<std::optional<http::Response>(const Call&)>;

  // A call that does not open is answered 400 in plain text, without the handler.
  explicit FakeCloud(Handler handler, CloudKeys keys = CloudKeys::built_in());
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  void serve_plain(PlainHandler handler);

  std::string base() const;  // "http://127.0.0.1:<port>"
  std::uint16_t port() const;
  const CloudKeys& keys() const;
  std::vector<Call> calls() const;
  // Connections open right now (a client that reuses its connection keeps one).
  std::size_t open_connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// An answer of `status` carrying the JSON text `plaintext`.
FakeCloud::Answer sealed(std::uint16_t status, std::string plaintext);
// A plain (unsealed) answer, as the stream route gives.
FakeCloud::Answer plain(std::uint16_t status, std::string body,
                        std::string content_type = "application/json");
// A server-sent event stream of these pieces.
FakeCloud::Answer event_stream(std::vector<FakeCloud::StreamPart> parts, std::uint16_t status = 200);
// "event: <name>\ndata: <data>\n\n".
std::string sse(std::string_view name, std::string_view data);

}  // namespace tv4::test
