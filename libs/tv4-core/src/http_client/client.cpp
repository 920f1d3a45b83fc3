/*
 * Runs HTTP requests over one of three routes and reports each as a head, body chunks and one
 * final result. Client::start chooses the route: on an I/O thread, if the options allow it, a
 * plain http exchange uses that loop's own connection pool and other requests use a curl multi
 * handle driven by the same loop; otherwise the transfer is queued for the client's pump thread,
 * which has a multi handle of its own. Both curl routes share setup, on_header, on_write and
 * take_finished. Cancel and resume may come from another thread, so they are handed to the thread
 * that runs the transfer. Client::call wraps a transfer for a coroutine, and Client::send blocks
 * until the result is in.
 */
#include "http_client/client.hpp"

#include <curl/curl.h>
#include <idn2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ca_roots.hpp"
#include "http/loop.hpp"
#include "http/upstream.hpp"

namespace tv4::http_client {

std::ostream& operator<<(std::ostream& os, const ClientError& e) { return os << e.message(); }

// The first match wins, whatever the case of the name. The view points into this head's own
// string, so it ends when the headers change or the head goes.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (http::iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// host_pos and host_len are offsets into the URL that was split, so that ascii_url can replace
// just the host and plain_target can find what follows it.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::size_t host_pos = 0;
  std::size_t host_len = 0;
};

std::optional<UrlParts> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = http::to_lower(url.substr(0, sep));
  std::size_t start = sep + 3;
  // The authority ends at the first of these, so an '@' or ':' in a path or query is not taken for
  // a user name or a port.
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto authority = url.substr(start, end - start);
  // The last '@' is the divider; an earlier one belongs to the user part.
  std::size_t at = authority.rfind('@');
  std::size_t hs = at == std::string_view::npos ? 0 : at + 1;
  auto hostport = authority.substr(hs);
  std::size_t hl;
  // An IPv6 literal has colons of its own, so its end is the bracket, not the last colon:
  // "[::1]:80" gives a length of 5, brackets included.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hl = close + 1;
  } else {
    auto colon = hostport.rfind(':');
    hl = colon == std::string_view::npos ? hostport.size() : colon;
  }
  p.host_pos = start + hs;
  p.host_len = hl;
  p.host = std::string(hostport.substr(0, hl));
  return p;
}

}  // namespace

// Checks the URL and turns only its host into ASCII; a URL whose host is ASCII already comes back
// unchanged. The curl setup, the plain route and the proxy lookup all go through here, so they
// work on the same host.
std::expected<std::string, ClientError> ascii_url(std::string_view url) {
  auto bad = [](std::string text) {
    return std::unexpected(ClientError(ClientError::Kind::InvalidRequest, std::move(text)));
  };
  // Compared as unsigned, so the bytes of UTF-8 text (0x80 and up) pass; as signed characters they
  // would be negative and count as control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return bad("invalid URL: contains a space or control character");
  auto parts = split_url(url);
  if (!parts) return bad("invalid URL: " + std::string(url));
  if (parts->scheme != "http" && parts->scheme != "https")
    return bad("unsupported URL scheme: " + parts->scheme);
  if (parts->host.empty()) return bad("invalid URL: no host");
  bool ascii = true;
  for (unsigned char c : parts->host) ascii = ascii && c < 0x80;
  if (ascii) return std::string(url);
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(parts->host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    if (out) idn2_free(out);
    return bad(std::string("invalid host name: ") + idn2_strerror(rc));
  }
  // Spliced by offset, so scheme, user part, port, path and query stay byte for byte as given.
  std::string result(url.substr(0, parts->host_pos));
  result += out;
  result += url.substr(parts->host_pos + parts->host_len);
  idn2_free(out);
  return result;
}

namespace {

class TransferImpl;
struct LoopCore;

}  // namespace

// State shared by the Client copies and the pump thread. The mutex guards stop, pending, cancels
// and resumes; options and env are filled in before the thread starts and only read afterwards, so
// they need no lock.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  ClientOptions options;
  ProxyEnv env;
  // Tells clients apart in the per-thread memo of URL analyses; never reused,
  // unlike an address.
  std::uint64_t id = next_id();
  // Used by the pump thread alone while it runs, except for curl_multi_wakeup, which curl allows
  // from any thread.
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mutex;
  bool stop = false;
  std::deque<std::shared_ptr<TransferImpl>> pending;
  std::vector<std::shared_ptr<TransferImpl>> cancels;
  std::vector<std::shared_ptr<TransferImpl>> resumes;
  // Handles of finished transfers, reset for the next one (pump thread only):
  // a fresh handle costs its buffers and their release on another thread.
  std::vector<CURL*> idle_easy;

  ~Impl();
  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> counter{0};
    // The first id is 1, so the 0 in a fresh memo matches no client.
    return ++counter;
  }
  void release_easy(TransferImpl& t, bool reusable);
  // Ends a curl_multi_poll under way, or makes the next one return at once, so work queued just
  // before the poll does not wait out its timeout.
  void wake() { curl_multi_wakeup(multi); }
  void run();
};

namespace {

// One transfer, whichever route runs it. `client` is set on all routes, but `own` and then `loop`
// are looked at first. The queue or the active map holds a reference while curl works on it, so
// the caller may drop its own. The handlers run on the thread that runs the transfer.
class TransferImpl : public Transfer, public std::enable_shared_from_this<TransferImpl> {
 public:
  // Weak, so a transfer kept by a caller does not keep the client alive. Once the client is gone,
  // a cancel or resume routed here does nothing.
  std::weak_ptr<Client::Impl> client;
  // Set instead when the transfer runs on an I/O thread's own loop.
  std::weak_ptr<LoopCore> loop;
  // Or set when it runs there without curl, on the loop's own connection pool.
  std::shared_ptr<http::UpstreamExchange> own;
  Request request;
  StreamHandlers handlers;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // curl writes its error detail here while the handle is in use, so the transfer must outlive
  // that use.
  char errbuf[CURL_ERROR_SIZE] = {};
  // Started afresh at each status line; complete only when on_header meets the blank line of the
  // final head.
  ResponseHead head;
  bool head_sent = false;
  // Set by setup, so that on_header can tell a redirect that curl will follow from a final 3xx
  // answer.
  bool follow = false;
  bool done = false;
  // Atomic because any thread may set it while the curl callbacks read it.
  std::atomic<bool> cancelled{false};

  // For the ends that do not pass through release_handle, such as a transfer still active when the
  // pump loop stops. release_handle sets both pointers to null, so nothing is freed twice.
  ~TransferImpl() override {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  void cancel() override;
  void resume() override;

  // The queue's reference keeps the transfer alive until the pump thread has looked at it. The
  // wake comes after the lock is dropped, so the pump thread does not wake just to block on the
  // mutex.
  void cancel_on_client() {
    if (auto c = client.lock()) {
      {
        std::lock_guard lock(c->mutex);
        c->cancels.push_back(shared_from_this());
      }
      c->wake();
    }
  }

  void resume_on_client() {
    if (auto c = client.lock()) {
      {
        std::lock_guard lock(c->mutex);
        c->resumes.push_back(shared_from_this());
      }
      c->wake();
    }
  }

  // Called from several places, but only the first call has an effect: on_header at the end of the
  // final head, on_write before the first data, and finish on success.
  void deliver_head() {
    if (head_sent) return;
    head_sent = true;
    if (handlers.on_head) handlers.on_head(head);
  }

  // The first call decides the result and later ones do nothing, so on_done runs at most once. On
  // success the head is sure to come before it; on failure there may be no head at all.
  void finish(std::optional<ClientError> error) {
    if (done) return;
    done = true;
    if (!error) deliver_head();
    if (handlers.on_done) handlers.on_done(std::move(error));
    // This also breaks a reference cycle: in a QueuedCall the handlers hold the shared state,
    // which holds the transfer, which holds the handlers.
    handlers = {};  // drop what the callbacks hold
  }
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// curl hands over one complete header line per call, line ending included. Returning anything but
// the full size makes curl abort the transfer, which is how a cancel takes effect here.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<TransferImpl*>(user);
  std::string_view line(data, size * n);
  if (t->cancelled) return 0;
  if (line.starts_with("HTTP/")) {
    // Every status line starts a new head: 1xx, redirects, proxy answers.
    t->head = {};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // Three digits after the first space, which fits both "HTTP/1.1 404 Not Found" and "HTTP/2
      // 200". If they do not parse, the status stays as a fresh head has it.
      auto code = http::parse_u64(line.substr(sp + 1, 3));
      if (code) t->head.status = static_cast<unsigned>(*code);
    }
    return size * n;
  }
  auto content = trim(line);
  // The blank line closes a head. A 1xx is held back because the final head is still to come, and
  // so is a 3xx with a Location when curl follows it. A 304 without Location is delivered, and so
  // is a 302 when redirects are off.
  if (content.empty()) {
    unsigned s = t->head.status;
    bool redirect = t->follow && s >= 300 && s < 400 && t->head.header("Location").has_value();
    if (s >= 200 && !redirect) t->deliver_head();
    return size * n;
  }
  // A folded line continues the previous value: "X-A: one" followed by "  two" gives "one two".
  // The untrimmed line is tested, since trimming removes the leading blank that marks it.
  if ((line.front() == ' ' || line.front() == '\t') && !t->head.headers.empty()) {
    t->head.headers.back().value += ' ';
    t->head.headers.back().value += content;
    return size * n;
  }
  auto colon = content.find(':');
  // A line without a colon is skipped, not treated as an error: the full size is returned and the
  // transfer goes on.
  if (colon == std::string_view::npos) return size * n;
  t->head.headers.push_back(
      {std::string(content.substr(0, colon)), std::string(trim(content.substr(colon + 1)))});
  return size * n;
}

// The head goes out before any data. When the handler refuses a chunk, curl keeps it and offers
// the same bytes again after curl_easy_pause, so a handler that returns false must not have used
// any of them.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<TransferImpl*>(user);
  if (t->cancelled) return 0;
  t->deliver_head();
  if (t->handlers.on_data && !t->handlers.on_data(std::string_view(data, size * n)))
    return CURL_WRITEFUNC_PAUSE;
  return size * n;
}

// Turns curl's result into an error, or nullopt for success. Codes not listed in the switch stay
// Transfer; the detail from the error buffer is added only when curl wrote some.
std::optional<ClientError> error_of(CURLcode code, const char* errbuf) {
  if (code == CURLE_OK) return std::nullopt;
  std::string text = curl_easy_strerror(code);
  if (errbuf[0]) text += std::string(": ") + errbuf;
  auto kind = ClientError::Kind::Transfer;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: kind = ClientError::Kind::Timeout; break;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: kind = ClientError::Kind::Connect; break;
    default: break;
  }
  std::vector<std::string> causes;
  if (is_tls_failure(code)) causes.push_back("TLS handshake or certificate check failed");
  return ClientError(kind, std::move(text), std::move(causes));
}

// Prepares the easy handle; an error means nothing was started.
std::optional<ClientError> setup(TransferImpl& t, const ClientOptions& o, const ProxyEnv& env,
                                 std::vector<CURL*>& idle_easy) {
  // All checks of the request come before a handle is taken, so a refused request leaves t.easy
  // null and has nothing to give back.
  auto invalid = [](std::string text) {
    return ClientError(ClientError::Kind::InvalidRequest, std::move(text));
  };
  const Request& r = t.request;
  if (!http::is_token(r.method)) return invalid("invalid HTTP method");
  auto url = ascii_url(r.url);
  if (!url) return url.error();
  for (const auto& h : r.headers) {
    if (!http::is_token(h.name)) return invalid("invalid header name: " + h.name);
    if (!http::is_valid_header_value(h.value)) return invalid("invalid value of header " + h.name);
  }
  // The handle used last is taken first. It was reset when it was put back, so every option this
  // transfer relies on must be set again below.
  if (idle_easy.empty()) {
    t.easy = curl_easy_init();
  } else {
    t.easy = idle_easy.back();
    idle_easy.pop_back();
  }
  if (!t.easy) return ClientError(ClientError::Kind::Build, "curl_easy_init failed");
  CURL* e = t.easy;
  // curl copies string options, so `url` may go out of scope. The body and the header list further
  // down are not copied.
  curl_easy_setopt(e, CURLOPT_URL, url->c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  // Without this curl may use signals for timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets are limited as well, so an answer cannot lead curl to another protocol such
  // as file or ftp.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  // The request's own limit replaces the client's, even when it is longer; with neither set there
  // is no limit on the whole transfer.
  auto total = r.timeout ? r.timeout : o.total_timeout;
  if (total) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
  t.follow = r.follow_redirects.value_or(o.follow_redirects);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);

  // A fixed proxy wins over the environment and serves all hosts. The environment rules are asked
  // with the ASCII host, not the one the caller wrote.
  std::optional<std::string> proxy;
  if (o.fixed_proxy) {
    proxy = o.fixed_proxy;
  } else if (o.proxy == ProxyMode::Environment) {
    auto parts = split_url(*url);
    if (parts) proxy = proxy_for(env, parts->scheme, parts->host);
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  // With a proxy chosen, curl must still skip it for the no_proxy hosts a
  // redirect may lead to; without one nothing may go through a proxy.
  curl_easy_setopt(e, CURLOPT_NOPROXY, o.fixed_proxy ? "" : proxy ? (env.no ? env.no->c_str() : "") : "*");
  // Otherwise the proxy's answer to a CONNECT would pass through on_header, and its 200 would be
  // delivered as the final head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // The roots are copied into every handle that may need them: a plain
  // http:// exchange without redirects and proxy TLS skips the copy.
  const auto& roots = tv4::embedded::ca_roots();
  const bool tls = http::to_lower(url->substr(0, 8)) == "https://" || t.follow;
  const bool proxy_tls = proxy && http::to_lower(*proxy).starts_with("https://");
  if (!roots.files().empty() && (tls || proxy_tls)) {
    curl_blob blob{};
    blob.data = const_cast<char*>(roots.files().front().data.data());
    blob.len = roots.files().front().data.size();
    // curl makes its own copy, so the blob struct may go out of scope.
    blob.flags = CURL_BLOB_COPY;
    if (tls) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    if (proxy_tls) curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }

  bool has_accept = false;
  bool has_type = false;
  for (const auto& h : r.headers) {
    // Expect too: the body goes out whole, and curl would wait for a 100 first.
    if (http::iequals(h.name, "Host") || http::iequals(h.name, "Content-Length") ||
        http::iequals(h.name, "Transfer-Encoding") || http::iequals(h.name, "Expect"))
      continue;
    if (http::iequals(h.name, "Accept")) has_accept = true;
    if (http::iequals(h.name, "Content-Type")) has_type = true;
    // "Name;" is curl's spelling of a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // A name with nothing after the colon tells curl to leave out a header it would add by itself,
  // so Accept is sent only if the caller gave it.
  if (!has_accept) t.header_list = curl_slist_append(t.header_list, "Accept:");
  // A posted body without a type stays without one (curl would call it a form).
  if (!has_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  // curl keeps the pointer and does not copy the list, so the list must live as long as the handle
  // uses it. release_handle frees it after the handle is reset or cleaned up.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  if (r.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // With only a custom method name curl would wait for the body that Content-Length announces,
    // which never comes after a HEAD.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // A body is sent by curl's POST machinery, and another method then only replaces the name: a
    // PUT with a body is set up as a POST and goes out as PUT. A DELETE without a body sets the
    // name alone.
    if (r.method == "POST" || !r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // Not copied: curl reads straight from the request stored in the transfer, which must stay
      // unchanged until the transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  return std::nullopt;
}

// After curl_multi_remove_handle. Only a cleanly finished handle is kept; the
// connection it used stays in the multi's pool either way.
void release_handle(TransferImpl& t, std::vector<CURL*>& idle_easy, bool reusable) {
  // Limits the memory held by idle handles: with 64 kept, the next one is cleaned up instead.
  constexpr std::size_t kMaxIdle = 64;
  if (reusable && idle_easy.size() < kMaxIdle) {
    // The reset drops the pointers into this transfer (callback data, error buffer, header list),
    // so a kept handle no longer refers to it.
    curl_easy_reset(t.easy);
    idle_easy.push_back(t.easy);
  } else {
    curl_easy_cleanup(t.easy);
  }
  // With this null, the destructor does not clean up again, and a cancel or resume that arrives
  // late finds no active transfer.
  t.easy = nullptr;
  // Freed here, where it was made, rather than wherever the last reference goes.
  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
}

// Each transfer the multi handle reports finished, taken out of it and out of
// `active`, then handed to `done` with its result.
template <class Done>
void take_finished(CURLM* multi, std::unordered_map<CURL*, std::shared_ptr<TransferImpl>>& active,
                   Done done) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    // A copy, since erasing the map entry below may drop the last other reference.
    auto t = it->second;
    // Read before the handle is removed: curl's message is no longer valid after that.
    CURLcode code = msg->data.result;
    curl_multi_remove_handle(multi, t->easy);
    active.erase(it);
    // By now the transfer is out of both curl and the map, so handlers called from here find it
    // already gone.
    done(t, code);
  }
}

namespace asio = boost::asio;

// One curl multi handle driven by the event loop of one I/O thread through
// curl's socket interface: its sockets are waited on by that loop, so a
// transfer started there never leaves the thread. Touched only on that thread.
struct LoopCore : std::enable_shared_from_this<LoopCore> {
  struct Sock {
    explicit Sock(asio::io_context& io) : d(io) {}
    asio::posix::stream_descriptor d;
    // What curl asked to watch last. The wait handlers check it again, since it may have changed
    // while they were pending.
    int want = 0;  // CURL_POLL_*
    // At most one wait per direction is outstanding; arm is called again on each change and must
    // not start a second.
    bool reading = false;
    bool writing = false;
    // Opened through us and closed through us; others (a resolver's pipe)
    // are only borrowed while curl watches them.
    bool owned = false;
    // Set before the descriptor is let go. A wait handler that runs later still holds this object
    // and must not act on a number that may belong to a new socket by then.
    bool closed = false;
  };
  using Clock = std::chrono::steady_clock;

  explicit LoopCore(asio::io_context& loop) : io(loop), timer(loop) {}

  asio::io_context& io;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  // One timer for every wait: a wake-up of an earlier wait must not act for
  // the current one.
  std::uint64_t timer_gen = 0;
  bool timer_armed = false;
  // Has a meaning only while timer_armed is true.
  Clock::time_point timer_at;
  std::optional<Clock::time_point> due;  // what curl asked for last
  // Several requests for a zero timeout within one turn share a single posted call.
  bool kick_posted = false;
  // Posted work may still hold this object after shutdown, when `multi` is null; add, act and
  // on_due check this first.
  bool shut = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  std::unordered_map<CURL*, std::shared_ptr<TransferImpl>> active;
  std::vector<CURL*> idle_easy;

  ~LoopCore() {
    for (CURL* e : idle_easy) curl_easy_cleanup(e);
    if (multi) curl_multi_cleanup(multi);
  }

  // Returns null when curl gives no multi handle; Client::start then falls back to the pump
  // thread. The callbacks get a raw pointer, which holds because the multi handle is owned by this
  // object and goes no later than it does.
  static std::shared_ptr<LoopCore> make(asio::io_context& io) {
    auto core = std::make_shared<LoopCore>(io);
    core->multi = curl_multi_init();
    if (!core->multi) return nullptr;
    curl_multi_setopt(core->multi, CURLMOPT_MAXCONNECTS, 64L);
    curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &LoopCore::on_socket);
    curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
    curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &LoopCore::on_timer);
    curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
    return core;
  }

  // Runs as posted work, after start has returned, so each refusal is reported through finish and
  // not by a return value.
  void add(const std::shared_ptr<TransferImpl>& t, const ClientOptions& options, const ProxyEnv& env) {
    if (shut) {
      t->finish(ClientError(ClientError::Kind::Cancelled, "client shut down"));
      return;
    }
    // A cancel that came before this ran found no handle to remove; only the flag tells of it.
    if (t->cancelled) {
      t->finish(ClientError(ClientError::Kind::Cancelled, "transfer cancelled"));
      return;
    }
    if (auto err = setup(*t, options, env, idle_easy)) {
      if (t->easy) release_handle(*t, idle_easy, false);
      t->finish(std::move(err));
      return;
    }
    // Only transfers on a loop need these: the sockets must be registered with Asio from the
    // start. On the pump thread curl opens and closes its own.
    curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, &LoopCore::on_open);
    curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &LoopCore::on_close);
    curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, this);
    active.emplace(t->easy, t);
    // Adding starts no transfer by itself. curl asks for an immediate timeout through on_timer,
    // and the call posted there gets it going.
    curl_multi_add_handle(multi, t->easy);
    drain();
  }

  // Does nothing when the transfer has already ended. The handle leaves curl first, so no callback
  // can follow the Cancelled result.
  void cancel(const std::shared_ptr<TransferImpl>& t) {
    auto it = t->easy ? active.find(t->easy) : active.end();
    if (it == active.end()) return;
    curl_multi_remove_handle(multi, t->easy);
    active.erase(it);
    release_handle(*t, idle_easy, false);
    t->finish(ClientError(ClientError::Kind::Cancelled, "transfer cancelled"));
  }

  void resume(const std::shared_ptr<TransferImpl>& t) {
    if (!t->easy || !active.count(t->easy)) return;
    // curl may offer the held chunk from inside this call, and that can end the transfer, hence
    // the drain right after it.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
    drain();
  }

  // The way in for both socket events and timeouts. During the call curl may run the transfer
  // callbacks as well as on_socket, on_timer, on_open and on_close, so sockets may be gone when it
  // returns.
  void act(curl_socket_t fd, int mask) {
    if (shut) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, mask, &running);
    drain();
  }

  // Hands finished transfers to their owners.
  void drain() {
    take_finished(multi, active, [&](const std::shared_ptr<TransferImpl>& t, CURLcode code) {
      // The handle goes back before the handlers run. The error text is still there afterwards,
      // since its buffer belongs to the transfer and not to the handle.
      release_handle(*t, idle_easy, code == CURLE_OK);
      // A cancel from inside a callback of the same call ends it as a write error.
      if (code != CURLE_OK && t->cancelled)
        t->finish(ClientError(ClientError::Kind::Cancelled, "transfer cancelled"));
      else
        t->finish(error_of(code, t->errbuf));
    });
  }

  // Asio waits are one-shot, so each handler arms again after its event for as long as curl wants
  // that direction. They only report readiness; curl does the reading and writing. The captured
  // pointers keep the core and the socket alive until the handler has run.
  void arm(const std::shared_ptr<Sock>& s, curl_socket_t fd) {
    auto self = shared_from_this();
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->d.async_wait(asio::posix::descriptor_base::wait_read,
                      [self, s, fd](const boost::system::error_code& ec) {
                        s->reading = false;
                        // If curl lost interest meanwhile, the event is dropped. The flag is
                        // already cleared, so a new request through on_socket starts a new wait.
                        if (ec || s->closed || !(s->want & CURL_POLL_IN)) return;
                        self->act(fd, CURL_CSELECT_IN);
                        // curl may have closed this very socket during act.
                        if (!s->closed) self->arm(s, fd);
                      });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->d.async_wait(asio::posix::descriptor_base::wait_write,
                      [self, s, fd](const boost::system::error_code& ec) {
                        s->writing = false;
                        if (ec || s->closed || !(s->want & CURL_POLL_OUT)) return;
                        // Reading too: an answer that comes while the body still goes out
                        // (and the peer closing after it) must be read before a send fails.
                        self->act(fd, CURL_CSELECT_OUT | ((s->want & CURL_POLL_IN) ? CURL_CSELECT_IN : 0));
                        if (!s->closed) self->arm(s, fd);
                      });
    }
  }

  // curl calls this when its interest in a socket changes. A descriptor not seen before was not
  // opened by on_open, so it is wrapped as a borrowed one.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* core = static_cast<LoopCore*>(userp);
    auto it = core->socks.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == core->socks.end()) return 0;
      auto s = it->second;
      // One of our own sockets stays in the map with nothing to watch: its connection may be idle
      // in curl's pool and be used again, until on_close removes it.
      s->want = 0;
      if (!s->owned) {
        // Not ours to close: stop watching it and give it back.
        boost::system::error_code ec;
        s->closed = true;
        s->d.cancel(ec);
        // Gives the descriptor up without closing it; curl still owns it.
        s->d.release();
        core->socks.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Sock> s;
    if (it == core->socks.end()) {
      s = std::make_shared<Sock>(core->io);
      boost::system::error_code ec;
      s->d.assign(fd, ec);
      if (ec) return -1;
      core->socks.emplace(fd, s);
    } else {
      s = it->second;
    }
    s->want = what;
    core->arm(s, fd);
    return 0;
  }

  static curl_socket_t on_open(void* clientp, curlsocktype, curl_sockaddr* addr) {
    auto* core = static_cast<LoopCore*>(clientp);
    // Close-on-exec keeps the socket from passing to programs this process starts.
    curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd == CURL_SOCKET_BAD) return fd;
    // A borrowed descriptor curl closed before saying so has this number
    // still: let go of it first.
    if (auto it = core->socks.find(fd); it != core->socks.end()) {
      boost::system::error_code ec;
      it->second->closed = true;
      it->second->d.cancel(ec);
      it->second->d.release();
      core->socks.erase(it);
    }
    auto s = std::make_shared<Sock>(core->io);
    boost::system::error_code ec;
    s->d.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    s->owned = true;
    // Recorded before curl first asks for events, so on_socket finds it as ours and does not wrap
    // it a second time.
    core->socks[fd] = std::move(s);
    return fd;
  }

  // Closing goes through Asio for our own sockets, which also takes them out of the event loop and
  // ends their pending waits. Descriptors that are not ours are closed directly.
  static int on_close(void* clientp, curl_socket_t fd) {
    auto* core = static_cast<LoopCore*>(clientp);
    auto it = core->socks.find(fd);
    if (it == core->socks.end() || !it->second->owned) return ::close(fd);
    auto s = it->second;
    core->socks.erase(it);
    s->closed = true;
    s->want = 0;
    boost::system::error_code ec;
    s->d.close(ec);
    return 0;
  }

  static int on_timer(CURLM*, long ms, void* userp) {
    static_cast<LoopCore*>(userp)->set_timer(ms);
    return 0;
  }

  // curl has one deadline, and each call replaces it; a negative value clears it. Example: with a
  // wake-up armed for 200 ms, a request for 1000 ms only updates `due`, and on_due arms the rest
  // when the 200 ms are over. A request for 50 ms arms anew at once.
  void set_timer(long ms) {
    if (ms < 0) {
      // A wake-up still armed finds nothing due and does nothing.
      due.reset();
      return;
    }
    due = Clock::now() + std::chrono::milliseconds(ms);
    if (ms == 0) {
      // Not from inside curl's call: on the next turn of the loop.
      if (kick_posted) return;
      kick_posted = true;
      asio::post(io, [self = shared_from_this()] {
        self->kick_posted = false;
        self->on_due();
      });
      return;
    }
    // An armed wake-up that comes no later serves; it re-arms for the rest.
    if (timer_armed && timer_at <= *due) return;
    arm_timer(*due);
  }

  void arm_timer(Clock::time_point at) {
    timer_armed = true;
    timer_at = at;
    // Setting a new expiry cancels the earlier wait, but its handler still runs. The number lets
    // it see that it is outdated before it clears timer_armed for the new wait.
    const std::uint64_t gen = ++timer_gen;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (gen != self->timer_gen) return;
      self->timer_armed = false;
      if (ec) return;
      self->on_due();
    });
  }

  // Reached from the posted call and from the timer, either of which may come before the current
  // deadline; in that case it only makes sure a wake-up is armed.
  void on_due() {
    if (shut || !due) return;
    auto now = Clock::now();
    if (now < *due) {
      if (!timer_armed || timer_at > *due) arm_timer(*due);
      return;
    }
    // Cleared before the call into curl, because curl may set the next deadline from inside it.
    due.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  // The loop is going away: every transfer ends, then every socket.
  void shutdown() {
    // Set first, so that posted work and late wait handlers no longer reach curl.
    shut = true;
    auto left = std::move(active);
    active.clear();
    for (auto& [e, t] : left) {
      curl_multi_remove_handle(multi, e);
      release_handle(*t, idle_easy, false);
      t->finish(ClientError(ClientError::Kind::Cancelled, "client shut down"));
    }
    for (CURL* e : idle_easy) curl_easy_cleanup(e);
    idle_easy.clear();
    // Done while the socket map is still filled, since closing pooled connections may come back
    // through on_close, which looks them up there.
    curl_multi_cleanup(multi);
    multi = nullptr;
    for (auto& [fd, s] : socks) {
      boost::system::error_code ec;
      s->closed = true;
      if (s->owned) {
        s->d.close(ec);
      } else {
        s->d.cancel(ec);
        s->d.release();
      }
    }
    socks.clear();
    // A timer handler still pending sees another number and returns at once.
    timer_gen++;
    timer.cancel();
  }
};

// Owns the loop's curl state; shut down with the loop.
class CurlLoopService : public asio::execution_context::service {
 public:
  // Asio finds the service by this id, and use_service creates one per io_context on first use.
  static inline asio::execution_context::id id;
  explicit CurlLoopService(asio::execution_context& ctx) : service(ctx) {}
  // On the loop's own thread only.
  std::shared_ptr<LoopCore> core(asio::io_context& io) {
    // Created on demand, and tried again on the next call if curl gave no handle; never after
    // shutdown.
    if (!core_ && !down_) core_ = LoopCore::make(io);
    return core_;
  }

 private:
  // Asio calls this while the io_context is being destroyed.
  void shutdown() override {
    down_ = true;
    if (core_) core_->shutdown();
    core_.reset();
  }
  std::shared_ptr<LoopCore> core_;
  bool down_ = false;
};

// The flag comes first, so callbacks on the running thread stop before the handed-over cancel gets
// its turn. On a loop the removal is posted even from the loop's own thread, because curl forbids
// removing a handle from inside one of its callbacks.
void TransferImpl::cancel() {
  cancelled = true;
  if (own) {
    own->cancel();
    return;
  }
  if (auto l = loop.lock()) {
    asio::post(l->io, [l, self = shared_from_this()] { l->cancel(self); });
    return;
  }
  cancel_on_client();
}

// To be called after on_data returned false; takes the same three routes as cancel. A transfer
// that has ended in the meantime is ignored.
void TransferImpl::resume() {
  if (own) {
    own->resume();
    return;
  }
  if (auto l = loop.lock()) {
    asio::post(l->io, [l, self = shared_from_this()] { l->resume(self); });
    return;
  }
  resume_on_client();
}

}  // namespace

// The pump thread's lambda holds a reference, so this cannot run while the thread is still inside
// run. Handles go before the multi handle.
Client::Impl::~Impl() {
  for (CURL* e : idle_easy) curl_easy_cleanup(e);
  if (multi) curl_multi_cleanup(multi);
}

void Client::Impl::release_easy(TransferImpl& t, bool reusable) { release_handle(t, idle_easy, reusable); }

// Owned by the Client copies; the pump thread keeps the Impl itself alive
// until it has left its loop, also when the last copy goes inside a callback.
struct Client::Stopper {
  std::shared_ptr<Impl> impl;
  ~Stopper() {
    {
      // Set under the mutex because run reads it there together with the queues.
      std::lock_guard lock(impl->mutex);
      impl->stop = true;
    }
    impl->wake();
    // A thread cannot join itself. This happens when a handler drops the last copy of the client;
    // the thread then ends by itself.
    if (impl->thread.get_id() == std::this_thread::get_id()) {
      impl->thread.detach();
    } else if (impl->thread.joinable()) {
      impl->thread.join();
    }
  }
};

// Each turn takes the queues, starts, cancels and resumes transfers, lets curl work, hands out
// results and then waits. Handlers run here without the mutex held, so they may start, cancel or
// resume transfers themselves.
void Client::Impl::run() {
  std::unordered_map<CURL*, std::shared_ptr<TransferImpl>> active;
  for (;;) {
    std::deque<std::shared_ptr<TransferImpl>> add;
    std::vector<std::shared_ptr<TransferImpl>> cancel_now, resume_now;
    bool stopping;
    {
      std::lock_guard lock(mutex);
      stopping = stop;
      add.swap(pending);
      cancel_now.swap(cancels);
      resume_now.swap(resumes);
    }
    // Transfers just queued and those under way both end as Cancelled. Handles of the latter are
    // freed by the transfer's destructor, not kept.
    if (stopping) {
      for (auto& t : add) t->finish(ClientError(ClientError::Kind::Cancelled, "client shut down"));
      for (auto& [e, t] : active) {
        curl_multi_remove_handle(multi, e);
        t->finish(ClientError(ClientError::Kind::Cancelled, "client shut down"));
      }
      return;
    }
    for (auto& t : add) {
      // A cancel that came while the transfer was still queued: it has no handle yet, so the
      // cancel queue below would pass over it.
      if (t->cancelled) {
        t->finish(ClientError(ClientError::Kind::Cancelled, "transfer cancelled"));
        continue;
      }
      if (auto err = setup(*t, options, env, idle_easy)) {
        t->finish(std::move(err));
        continue;
      }
      curl_multi_add_handle(multi, t->easy);
      active.emplace(t->easy, t);
    }
    for (auto& t : cancel_now) {
      auto it = t->easy ? active.find(t->easy) : active.end();
      if (it == active.end()) continue;
      curl_multi_remove_handle(multi, t->easy);
      active.erase(it);
      release_easy(*t, false);
      t->finish(ClientError(ClientError::Kind::Cancelled, "transfer cancelled"));
    }
    for (auto& t : resume_now)
      if (t->easy && active.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
    int running = 0;
    // All network work of the active transfers happens in this call, and with it on_header and
    // on_write.
    curl_multi_perform(multi, &running);
    take_finished(multi, active, [&](const std::shared_ptr<TransferImpl>& t, CURLcode code) {
      release_easy(*t, code == CURLE_OK);
      t->finish(error_of(code, t->errbuf));
    });
    // Queued references go before the poll, so a cancel is not held up by it.
    add.clear();
    cancel_now.clear();
    resume_now.clear();
    // Returns on socket activity, on a wake or after a second at most, earlier if curl has a
    // timeout due.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

// Everything that can be refused is settled before the pump thread starts, and so are the options,
// which are read without a lock from then on.
std::expected<Client, ClientError> Client::build(ClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  if (auto& fixed = impl->options.fixed_proxy) {
    const auto sep = fixed->find("://");
    if (sep == std::string::npos) {
      *fixed = "http://" + *fixed;
    } else {
      static constexpr std::string_view kSchemes[] = {"http",    "https",  "socks4",
                                                      "socks4a", "socks5", "socks5h"};
      const std::string scheme = http::to_lower(fixed->substr(0, sep));
      if (std::find(std::begin(kSchemes), std::end(kSchemes), scheme) == std::end(kSchemes))
        return std::unexpected(ClientError(ClientError::Kind::Build, "unsupported proxy scheme"));
    }
    if (fixed->size() <= fixed->find("://") + 3)
      return std::unexpected(ClientError(ClientError::Kind::Build, "proxy without a host"));
  }
  // Settled once here; later transfers all use this copy.
  impl->env = impl->options.proxy_env ? *impl->options.proxy_env : ProxyEnv::from_process();
  impl->multi = curl_multi_init();
  if (!impl->multi) return std::unexpected(ClientError(ClientError::Kind::Build, "curl_multi_init failed"));
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 64L);
  try {
    impl->thread = std::thread([impl] { impl->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(ClientError(ClientError::Kind::Build, e.what()));
  }
  // Made only once the thread runs, since its destructor stops and joins it. If the thread could
  // not start, dropping `impl` frees the multi handle.
  auto stopper = std::make_shared<Stopper>();
  stopper->impl = impl;
  return Client(std::move(impl), std::move(stopper));
}

const ClientOptions& Client::options() const { return impl_->options; }

// Gives the same answer as setup would use for the first hop. nullopt stands for no proxy as well
// as for a URL that cannot be used.
std::optional<std::string> Client::proxy_for_url(std::string_view url) const {
  if (impl_->options.fixed_proxy) return impl_->options.fixed_proxy;
  if (impl_->options.proxy == ProxyMode::None) return std::nullopt;
  auto ascii = ascii_url(url);
  if (!ascii) return std::nullopt;
  auto parts = split_url(*ascii);
  if (!parts) return std::nullopt;
  return proxy_for(impl_->env, parts->scheme, parts->host);
}

// Creates the loop's curl state ahead of the first transfer. Does nothing on a thread without a
// loop.
void prepare_caller_loop() {
  if (auto* io = http::this_thread_loop()) asio::use_service<CurlLoopService>(*io).core(*io);
}

namespace {

// The exchange as the loop's own pool runs it, when it needs nothing the
// pool lacks: a plain http:// URL without user name, no proxy, no redirects,
// no time limit. Anything else (and a request to be refused) goes to curl.
// Where a plain exchange goes, from the URL alone; nullopt: not plain.
struct PlainTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string target;
};

std::optional<PlainTarget> plain_target(std::string_view raw_url, const ClientOptions& o,
                                        const ProxyEnv& env) {
  auto url = ascii_url(raw_url);
  if (!url) return std::nullopt;
  auto parts = split_url(*url);
  if (!parts || parts->scheme != "http") return std::nullopt;
  if (o.proxy == ProxyMode::Environment && proxy_for(env, parts->scheme, parts->host)) return std::nullopt;
  const std::string_view u = *url;
  const std::size_t authority = u.find("://") + 3;
  std::size_t end = u.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = u.size();
  // A user name in the URL has to become an Authorization header, which curl does.
  if (u.substr(authority, end - authority).find('@') != std::string_view::npos) return std::nullopt;
  std::uint16_t port = 80;
  const std::string_view after_host =
      u.substr(parts->host_pos + parts->host_len, end - parts->host_pos - parts->host_len);
  if (!after_host.empty()) {
    if (after_host.front() != ':') return std::nullopt;
    auto n = http::parse_u64(after_host.substr(1));
    if (!n || *n == 0 || *n > 65535) return std::nullopt;
    port = static_cast<std::uint16_t>(*n);
  }
  std::string_view rest = u.substr(end);
  // The fragment is never sent to a server.
  rest = rest.substr(0, rest.find('#'));
  PlainTarget out;
  out.host = parts->host;
  out.port = port;
  // The target must start with a slash: an empty rest becomes "/", and "?q=1" becomes "/?q=1".
  out.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return out;
}

// Method, headers and body are moved out of the request only after all checks have passed. On
// nullopt the request is untouched, and the caller can still give it to curl.
std::optional<http::UpstreamRequest> plain_exchange(Request& r, const Client::Impl& client) {
  const ClientOptions& o = client.options;
  if (o.fixed_proxy || r.follow_redirects.value_or(o.follow_redirects) || r.timeout || o.total_timeout)
    return std::nullopt;
  if (!http::is_token(r.method)) return std::nullopt;
  // Skipped when the caller has marked the fields as checked. A bad field is not reported here;
  // setup on the curl route refuses it with a message.
  if (!r.fields_checked) {
    for (const auto& h : r.headers)
      if (!http::is_token(h.name) || !http::is_valid_header_value(h.value)) return std::nullopt;
  }
  // A gateway sends every call of a route to the same URL: the analysis
  // (IDNA, proxy rules, port) is kept for the last URL this thread saw, per
  // client, since the proxy rules are the client's.
  struct Memo {
    std::uint64_t client = 0;
    std::string url;
    std::optional<PlainTarget> target;
  };
  thread_local Memo memo;
  // A "not plain" result is remembered too, so repeated calls to an https URL skip the analysis as
  // well.
  if (memo.client != client.id || memo.url != r.url) {
    memo.target = plain_target(r.url, o, client.env);
    memo.client = client.id;
    memo.url = r.url;
  }
  if (!memo.target) return std::nullopt;
  http::UpstreamRequest out;
  out.host = memo.target->host;
  out.port = memo.target->port;
  out.target = memo.target->target;
  out.method = std::move(r.method);
  out.headers = std::move(r.headers);
  out.body = std::move(r.body);
  out.connect_timeout = o.connect_timeout;
  out.idle_timeout = o.idle_timeout;
  return out;
}

ClientError client_error(http::UpstreamFailure failure) {
  auto kind = ClientError::Kind::Transfer;
  switch (failure.kind) {
    case http::UpstreamFailure::Kind::Connect: kind = ClientError::Kind::Connect; break;
    case http::UpstreamFailure::Kind::Timeout: kind = ClientError::Kind::Timeout; break;
    case http::UpstreamFailure::Kind::Cancelled: kind = ClientError::Kind::Cancelled; break;
    case http::UpstreamFailure::Kind::Transfer: break;
  }
  return ClientError(kind, std::move(failure.text));
}

// The callbacks hold the transfer, so it stays alive for as long as the exchange keeps them, even
// if the caller drops it.
http::UpstreamCallbacks own_callbacks(const std::shared_ptr<TransferImpl>& t) {
  http::UpstreamCallbacks cb;
  cb.on_head = [t](unsigned status, std::vector<Header> headers) {
    t->head.status = status;
    t->head.headers = std::move(headers);
    t->deliver_head();
  };
  cb.on_data = [t](std::string_view data) {
    // After a cancel the data is taken and dropped. Refusing it would stop reading until a resume
    // that may never come.
    if (t->cancelled) return true;
    return !t->handlers.on_data || t->handlers.on_data(data);
  };
  cb.on_done = [t](std::optional<http::UpstreamFailure> failure) {
    if (!failure) return t->finish(std::nullopt);
    t->finish(client_error(std::move(*failure)));
  };
  return cb;
}

// A plain exchange on the task's own loop.
class PlainCall : public Call {
 public:
  PlainCall(asio::io_context& io, http::UpstreamRequest&& request) : call_(io, std::move(request)) {}
  // Must be awaited before the first read, as it opens the connection and sends the request. The
  // headers are moved out, so it gives them only once.
  http::Task<std::expected<ResponseHead, ClientError>> head() override {
    if (auto failure = co_await call_.open()) co_return std::unexpected(client_error(std::move(*failure)));
    ResponseHead out;
    out.status = call_.status();
    out.headers = std::move(call_.headers());
    co_return out;
  }
  http::Task<std::expected<std::string_view, ClientError>> read(bool wait) override {
    auto piece = co_await call_.read(wait);
    if (!piece) co_return std::unexpected(client_error(std::move(piece.error())));
    co_return *piece;
  }
  // Three results: nullopt when more must be received first, an error, or bytes, where empty means
  // the end.
  std::optional<std::expected<std::string_view, ClientError>> read_ready() override {
    auto piece = call_.read_ready();
    if (!piece) return std::nullopt;
    if (!*piece) return std::unexpected(client_error(std::move(piece->error())));
    return **piece;
  }
  bool ended() const override { return call_.ended(); }
  void cancel() override { call_.cancel(); }

 private:
  http::UpstreamCall call_;
};

// Any other transfer (curl's), its pieces queued for the task. Beyond
// `kRoom` queued bytes the transfer pauses until the task reads.
class QueuedCall : public Call {
 public:
  // Checked before a chunk is added, so the queue may go over by one chunk: with 65535 bytes
  // queued, another 16384 are still taken, and the next chunk is refused.
  static constexpr std::size_t kRoom = 64 * 1024;

  // The handlers hold the shared state and not `this`: they may run on the pump thread, and after
  // this object is gone.
  explicit QueuedCall(const Client& client, Request request) : shared_(std::make_shared<Shared>()) {
    StreamHandlers h;
    h.on_head = [s = shared_](const ResponseHead& head) {
      {
        std::lock_guard lock(s->mutex);
        s->head = head;
      }
      s->signal->notify();
    };
    h.on_data = [s = shared_](std::string_view data) {
      {
        std::lock_guard lock(s->mutex);
        if (s->queued >= kRoom) {
          s->paused = true;
          return false;
        }
        s->queued += data.size();
        s->pieces.emplace_back(data);
      }
      s->signal->notify();
      return true;
    };
    h.on_done = [s = shared_](std::optional<ClientError> error) {
      {
        std::lock_guard lock(s->mutex);
        s->done = true;
        s->error = std::move(error);
      }
      s->signal->notify();
    };
    auto transfer = client.start(std::move(request), std::move(h));
    // On the pump route handlers may be running already, so the transfer is stored under the lock.
    std::lock_guard lock(shared_->mutex);
    shared_->transfer = std::move(transfer);
  }
  ~QueuedCall() override {
    bool done;
    {
      std::lock_guard lock(shared_->mutex);
      done = shared_->done;
    }
    if (!done) cancel();
  }

  // The local copy keeps the state alive while the task is suspended. The head is looked for
  // before the end, so an exchange that is already over still gives its head.
  http::Task<std::expected<ResponseHead, ClientError>> head() override {
    auto s = shared_;
    for (;;) {
      {
        std::lock_guard lock(s->mutex);
        if (s->head) co_return std::move(*s->head);
        if (s->done)
          co_return std::unexpected(s->error.value_or(ClientError(ClientError::Kind::Transfer, "no answer")));
      }
      // The signal also tells of data and of the end, so the loop checks again after each wait;
      // the hour is merely an upper bound.
      co_await s->signal->wait_for(std::chrono::hours(1));
    }
  }

  http::Task<std::expected<std::string_view, ClientError>> read(bool wait) override {
    auto s = shared_;
    for (;;) {
      if (auto ready = read_ready()) co_return std::move(*ready);
      // Empty here means nothing has come yet; `ended` stays false, which tells it from the real
      // end.
      if (!wait) co_return std::string_view{};
      co_await s->signal->wait_for(std::chrono::hours(1));
    }
  }

  // Queued pieces come before the end or an error, so what arrived before a failure is still read
  // first.
  std::optional<std::expected<std::string_view, ClientError>> read_ready() override {
    std::shared_ptr<Transfer> paused;  // to resume, now that there is room
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->pieces.empty()) {
        if (!shared_->done) return std::nullopt;
        ended_ = true;
        if (shared_->error) return std::unexpected(*shared_->error);
        return std::string_view{};
      }
      // Kept in the object, so the returned view stays valid until the next piece is taken.
      current_ = std::move(shared_->pieces.front());
      shared_->pieces.pop_front();
      shared_->queued -= current_.size();
      if (shared_->paused) paused = shared_->transfer;
      shared_->paused = false;
    }
    // After the lock is dropped, because resume may take the client's mutex or go through the
    // loop. If the queue is still full, on_data refuses again and sets `paused` anew.
    if (paused) paused->resume();
    return std::string_view(current_);
  }

  bool ended() const override { return ended_; }

  void cancel() override {
    std::shared_ptr<Transfer> t;
    {
      std::lock_guard lock(shared_->mutex);
      t = shared_->transfer;
    }
    if (t) t->cancel();
  }

 private:
  // Written by the handlers and read by the task, possibly on different threads. The mutex guards
  // all but `signal`, which is set once and never replaced.
  struct Shared {
    std::mutex mutex;
    std::shared_ptr<http::Signal> signal = http::Signal::make();
    std::optional<ResponseHead> head;
    std::deque<std::string> pieces;
    std::size_t queued = 0;
    bool paused = false;
    bool done = false;
    std::optional<ClientError> error;
    std::shared_ptr<Transfer> transfer;
  };
  std::shared_ptr<Shared> shared_;
  std::string current_;
  bool ended_ = false;
};

}  // namespace

// The loop routes need both the option and a calling thread with a loop of its own. Handlers then
// run on that thread, otherwise on the pump thread, where they may start before this returns.
std::shared_ptr<Transfer> Client::start(Request request, StreamHandlers handlers) const {
  auto t = std::make_shared<TransferImpl>();
  t->client = impl_;
  t->request = std::move(request);
  t->handlers = std::move(handlers);
  if (impl_->options.run_on_caller_loop) {
    if (auto* io = http::this_thread_loop()) {
      if (auto plain = plain_exchange(t->request, *impl_)) {
        t->own = http::start_upstream(*io, std::move(*plain), own_callbacks(t));
        return t;
      }
      if (auto core = asio::use_service<CurlLoopService>(*io).core(*io)) {
        t->loop = core;
        // Posted, so that no handler runs before start returns.
        asio::post(*io, [core, t, impl = impl_] { core->add(t, impl->options, impl->env); });
        return t;
      }
    }
  }
  {
    std::lock_guard lock(impl_->mutex);
    // This reference keeps the transfer going even if the caller drops the returned one, as send
    // does.
    impl_->pending.push_back(t);
  }
  impl_->wake();
  return t;
}

std::unique_ptr<Call> Client::call(Request request) const {
  if (impl_->options.run_on_caller_loop) {
    if (auto* io = http::this_thread_loop()) {
      if (auto plain = plain_exchange(request, *impl_))
        return std::make_unique<PlainCall>(*io, std::move(*plain));
    }
  }
  // The request is still whole here, since plain_exchange takes from it only when it succeeds.
  return std::make_unique<QueuedCall>(*this, std::move(request));
}

// Blocks the calling thread until on_done. The body is collected whole in memory, and no chunk is
// refused, so no resume is needed.
std::expected<Response, ClientError> Client::send(Request request) const {
  struct Shared {
    Response response;
    std::promise<std::optional<ClientError>> done;
  };
  auto shared = std::make_shared<Shared>();
  auto future = shared->done.get_future();
  StreamHandlers h;
  // Assigns only the head part of the response; the body is left alone.
  h.on_head = [shared](const ResponseHead& head) { static_cast<ResponseHead&>(shared->response) = head; };
  h.on_data = [shared](std::string_view data) {
    shared->response.body.append(data);
    return true;
  };
  h.on_done = [shared](std::optional<ClientError> error) { shared->done.set_value(std::move(error)); };
  start(std::move(request), std::move(h));
  // on_done comes last, and the promise orders the threads, so the response can be read afterwards
  // without a lock.
  auto error = future.get();
  if (error) return std::unexpected(std::move(*error));
  return std::move(shared->response);
}

// Covers handshake and certificate failures as well as local TLS trouble, such as an unreadable CA
// file or a missing engine. error_of uses it to add a cause.
bool is_tls_failure(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

}  // namespace tv4::http_client
