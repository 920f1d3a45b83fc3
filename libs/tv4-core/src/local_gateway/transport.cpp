/*
 * Carries HTTP exchanges over libcurl and lets the reader pull each answer piece by piece.
 * CurlTransport::start prepares an easy handle and queues it on the shared Pump, whose thread
 * alone drives the multi handle. On that thread on_header collects the head, on_write delivers or
 * buffers body bytes, and on_done or fail_stopped closes the exchange. The reader's async_head and
 * async_read take a stored result or leave a callback, while resume and cancel go back to the pump
 * as queued requests. The transport's destructor stops and joins the thread.
 */
#include "local_gateway/transport.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "local_gateway/proxy_plan.hpp"
#include "local_gateway/text.hpp"

namespace tv4::local_gateway {

namespace {

// A reader that falls this far behind pauses the upstream transfer.
constexpr std::size_t kHighWater = 64 * 1024;

// A variable set to an empty text counts as unset, so the fallbacks in env_proxy_for move on to
// the next name.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

class Pump;

// Meeting point of the reader's thread and the pump thread, with mu_ guarding the state handed
// between them. Callbacks are moved out and run after mu_ is released, since they may ask for the
// next piece at once and std::mutex is not recursive. The exchange owns the buffers curl points
// into, so it must outlive its stay in the multi handle; Pump::active_ holds a reference for that
// time.
class CurlExchange final : public UpstreamExchange, public std::enable_shared_from_this<CurlExchange> {
 public:
  CurlExchange(std::shared_ptr<Pump> pump) : pump_(std::move(pump)) {}
  // The easy handle goes first because it still refers to the header list.
  ~CurlExchange() override {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (slist_ != nullptr) curl_slist_free_all(slist_);
  }

  void async_head(std::function<void(std::expected<UpstreamHead, std::string>)> done) override;
  void async_read(std::function<void(BodyPiece)> done) override;
  void cancel() override;

  // Pump thread only.
  static size_t on_header(char* p, size_t size, size_t n, void* self);
  static size_t on_write(char* p, size_t size, size_t n, void* self);
  void on_done(CURLcode code);
  void fail_stopped();

  // Null when curl_easy_init failed. Such an exchange can still be cancelled: Pump::drop finds no
  // entry for it and returns.
  CURL* easy_ = nullptr;
  curl_slist* slist_ = nullptr;
  std::string body_;
  // curl writes a specific reason here; while it is empty, error_text falls back to the general
  // text for the code.
  char errbuf_[CURL_ERROR_SIZE] = {};

 private:
  void set_head(std::expected<UpstreamHead, std::string> head);
  std::string error_text(CURLcode code) const {
    return errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(code));
  }

  std::shared_ptr<Pump> pump_;
  // Pump thread only.
  int status_ = 0;
  HeaderList fields_;
  bool head_seen_ = false;

  std::mutex mu_;
  // Holds a head that arrived before async_head asked for it; one that meets a waiting head_cb_ is
  // passed on without being stored.
  std::optional<std::expected<UpstreamHead, std::string>> head_;
  std::function<void(std::expected<UpstreamHead, std::string>)> head_cb_;
  // Empty whenever read_cb_ is set: a read waits only when nothing is buffered, and on_write
  // serves a waiting read before it buffers. This keeps the bytes in order.
  std::string buffered_;
  bool finished_ = false;
  std::optional<std::string> error_;
  std::function<void(BodyPiece)> read_cb_;
  bool paused_ = false;
  bool cancelled_ = false;
};

// A multi handle must not be used by several threads at once, so other threads only append to the
// three lists under mu_ and wake the poll. active_ belongs to the loop. An exchange holds the pump
// and active_ holds the exchange, a cycle that ends when drop or the end of loop removes the
// entry.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump() : multi_(curl_multi_init()) {}
  ~Pump() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  bool ok() const { return multi_ != nullptr; }
  void run_thread() {
    // The thread has only a plain pointer, so the Pump must live until shutdown has joined;
    // CurlTransport calls shutdown while it still holds pump_.
    thread_ = std::thread([self = this] { self->loop(); });
  }
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // Ends a running curl_multi_poll early; otherwise stop_ could go unseen for up to 1000 ms.
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

  void add(std::shared_ptr<CurlExchange> ex) { queue(to_add_, std::move(ex)); }
  void resume(std::shared_ptr<CurlExchange> ex) { queue(to_resume_, std::move(ex)); }
  void remove(std::shared_ptr<CurlExchange> ex) { queue(to_cancel_, std::move(ex)); }

 private:
  void queue(std::vector<std::shared_ptr<CurlExchange>>& list, std::shared_ptr<CurlExchange> ex) {
    {
      std::lock_guard lock(mu_);
      // stop_ is tested under the lock that guards the lists, so a request is either failed here
      // or found by the final sweep in loop.
      if (stop_) {
        ex->fail_stopped();
        return;
      }
      list.push_back(std::move(ex));
    }
    curl_multi_wakeup(multi_);
  }

  // An unknown handle is normal: an exchange may be cancelled after it has finished. The handle
  // leaves the multi before the erase, which may release the last reference and destroy the
  // exchange.
  void drop(CURL* easy) {
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    curl_multi_remove_handle(multi_, easy);
    active_.erase(it);
  }

  void loop() {
    std::vector<std::shared_ptr<CurlExchange>> add, resume, cancel;
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        // Swapping keeps the lock short. The work below must run without mu_, because curl's
        // callbacks can lead to resume or remove, which take it.
        add.swap(to_add_);
        resume.swap(to_resume_);
        cancel.swap(to_cancel_);
      }
      for (auto& ex : add) {
        if (curl_multi_add_handle(multi_, ex->easy_) == CURLM_OK) {
          active_.emplace(ex->easy_, ex);
        } else {
          ex->on_done(CURLE_FAILED_INIT);
        }
      }
      for (auto& ex : resume) {
        // curl may call on_write from inside this call with the bytes it held back.
        if (active_.contains(ex->easy_)) curl_easy_pause(ex->easy_, CURLPAUSE_CONT);
      }
      // Cancels follow adds, so an exchange started and cancelled within one round is added and
      // then removed; in the other order it would stay active.
      for (auto& ex : cancel) drop(ex->easy_);
      // Hold no queued references while polling: a cancelled exchange must go now.
      add.clear();
      resume.clear();
      cancel.clear();

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        // The copy keeps the exchange alive past drop. The result is also read before drop, since
        // removing the handle invalidates msg.
        auto ex = it->second;
        const CURLcode code = msg->data.result;
        drop(msg->easy_handle);
        ex->on_done(code);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, ex] : active_) {
      curl_multi_remove_handle(multi_, easy);
      ex->fail_stopped();
    }
    active_.clear();
    std::lock_guard lock(mu_);
    for (auto* list : {&to_add_, &to_resume_, &to_cancel_}) {
      for (auto& ex : *list) ex->fail_stopped();
      list->clear();
    }
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  std::vector<std::shared_ptr<CurlExchange>> to_add_, to_resume_, to_cancel_;
  std::unordered_map<CURL*, std::shared_ptr<CurlExchange>> active_;
};

void CurlExchange::set_head(std::expected<UpstreamHead, std::string> head) {
  std::function<void(std::expected<UpstreamHead, std::string>)> cb;
  {
    std::lock_guard lock(mu_);
    if (head_ || cancelled_) return;
    if (head_cb_) {
      cb = std::move(head_cb_);
      head_cb_ = nullptr;
    } else {
      head_ = std::move(head);
      return;
    }
  }
  cb(std::move(head));
}

void CurlExchange::async_head(std::function<void(std::expected<UpstreamHead, std::string>)> done) {
  std::optional<std::expected<UpstreamHead, std::string>> ready;
  {
    std::lock_guard lock(mu_);
    if (head_) {
      ready = std::move(*head_);
      // Leave a marker so a late set_head is ignored.
      head_ = std::unexpected(std::string("head already taken"));
    } else {
      head_cb_ = std::move(done);
      return;
    }
  }
  done(std::move(*ready));
}

// Buffered bytes come first, then the end or the error, and only with neither does the read wait.
// A piece can exceed kHighWater: on_write tests the size before it appends, so with 65,535 bytes
// buffered it still takes the next block whole.
void CurlExchange::async_read(std::function<void(BodyPiece)> done) {
  BodyPiece piece;
  bool resume = false;
  {
    std::lock_guard lock(mu_);
    if (!buffered_.empty()) {
      piece.data.swap(buffered_);
      resume = paused_;
      paused_ = false;
    } else if (finished_) {
      piece.error = error_;
      piece.end = !error_;
    } else {
      read_cb_ = std::move(done);
      if (paused_) {
        paused_ = false;
        resume = true;
      }
      // A moved-from std::function is in an unspecified state; clearing it makes the test below
      // skip the call.
      done = nullptr;
    }
  }
  // Done after mu_ is released, because a stopped pump answers with fail_stopped, which locks mu_
  // itself.
  if (resume) pump_->resume(shared_from_this());
  if (done) done(std::move(piece));
}

// Only marks the exchange and queues its removal. Until the pump acts, on_write accepts and
// discards the bytes and set_head drops the head.
void CurlExchange::cancel() {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    head_cb_ = nullptr;
    read_cb_ = nullptr;
  }
  pump_->remove(shared_from_this());
}

size_t CurlExchange::on_header(char* p, size_t size, size_t n, void* self) {
  auto* ex = static_cast<CurlExchange*>(self);
  const size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Every status line starts a new head (1xx answers come first).
    const auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" gives 200. Without a
    // space the status is 0, which does not pass as a final head.
    ex->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    ex->fields_.clear();
    ex->head_seen_ = false;
  } else if (line.empty()) {
    // A blank line closes a head. With status 100 nothing is sent and the next status line starts
    // over; with 200 the head goes out. head_seen_ stops a blank line after trailing fields from
    // sending it twice.
    if (ex->status_ >= 200 && !ex->head_seen_) {
      ex->head_seen_ = true;
      ex->set_head(UpstreamHead{ex->status_, ex->fields_});
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->fields_.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  // Any other count would make curl abort the transfer.
  return len;
}

size_t CurlExchange::on_write(char* p, size_t size, size_t n, void* self) {
  auto* ex = static_cast<CurlExchange*>(self);
  const size_t len = size * n;
  std::function<void(BodyPiece)> cb;
  {
    std::lock_guard lock(ex->mu_);
    if (ex->cancelled_) return len;
    if (ex->read_cb_) {
      cb = std::move(ex->read_cb_);
      ex->read_cb_ = nullptr;
    } else if (ex->buffered_.size() >= kHighWater) {
      // curl keeps these bytes and hands them over again after the resume.
      ex->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    } else {
      ex->buffered_.append(p, len);
      return len;
    }
  }
  cb(BodyPiece{std::string(p, len), false, std::nullopt});
  return len;
}

void CurlExchange::on_done(CURLcode code) {
  // A transfer can end without a final head even with CURLE_OK; the reader then gets an error
  // instead of waiting on.
  if (!head_seen_) {
    set_head(std::unexpected(code == CURLE_OK ? std::string("upstream sent no answer") : error_text(code)));
  }
  std::function<void(BodyPiece)> cb;
  BodyPiece piece;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    if (code != CURLE_OK) error_ = error_text(code);
    if (read_cb_ && buffered_.empty()) {
      cb = std::move(read_cb_);
      read_cb_ = nullptr;
      piece.error = error_;
      piece.end = !error_;
    }
  }
  if (cb) cb(std::move(piece));
}

void CurlExchange::fail_stopped() {
  set_head(std::unexpected(std::string("gateway transport stopped")));
  std::function<void(BodyPiece)> cb;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    // An earlier error is kept, and bytes still buffered are handed out before it.
    if (!error_) error_ = "gateway transport stopped";
    cb = std::move(read_cb_);
    read_cb_ = nullptr;
  }
  if (cb) cb(BodyPiece{{}, false, error_});
}

class CurlTransport final : public UpstreamTransport {
 public:
  CurlTransport(TransportOptions options, std::shared_ptr<Pump> pump) : options_(options), pump_(std::move(pump)) {}
  ~CurlTransport() override { pump_->shutdown(); }

  std::shared_ptr<UpstreamExchange> start(const UpstreamCall& call) override;

 private:
  TransportOptions options_;
  std::shared_ptr<Pump> pump_;
};

// Does not return null: a failure during setup is recorded through on_done, before any callback is
// registered, and comes out of the later async_head and async_read.
std::shared_ptr<UpstreamExchange> CurlTransport::start(const UpstreamCall& call) {
  auto ex = std::make_shared<CurlExchange>(pump_);
  CURL* e = curl_easy_init();
  if (e == nullptr) {
    ex->on_done(CURLE_FAILED_INIT);
    return ex;
  }
  ex->easy_ = e;
  const auto url = ascii_host_url(call.url);
  if (!url) {
    ex->on_done(CURLE_URL_MALFORMAT);
    return ex;
  }
  curl_easy_setopt(e, CURLOPT_URL, url->c_str());
  // Keeps curl from using signals for timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex->errbuf_);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, options_.connect_timeout_seconds);
  // A redirect is passed to the caller as the answer, with its 3xx status and fields.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The answer goes to the caller exactly as encoded by the upstream.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  if (options_.use_env_proxy) {
    const ProxyChoice proxy = env_proxy_for(*url);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    // Without this, a proxy's "200" reply to CONNECT would reach on_header and be taken for the
    // upstream's head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // "*" matches every host, so proxy variables in the environment have no effect here.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }

  if (call.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (!call.body.empty()) {
    // curl keeps only the pointer given as POSTFIELDS, so the bytes must live in the exchange. The
    // explicit size lets the body contain zero bytes.
    ex->body_ = call.body;
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, ex->body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex->body_.size()));
  }

  bool has_accept = false, has_type = false, has_expect = false;
  for (const auto& [name, value] : call.headers) {
    // A field that fails either check is left out and the call goes on without it.
    if (!is_valid_header_name(name) || !is_valid_header_value(value)) continue;
    has_accept |= iequals(name, "accept");
    has_type |= iequals(name, "content-type");
    has_expect |= iequals(name, "expect");
    // "Name:" alone would tell curl to drop the field; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    ex->slist_ = curl_slist_append(ex->slist_, line.c_str());
  }
  // Keep curl from adding fields the caller did not send.
  if (!has_accept) ex->slist_ = curl_slist_append(ex->slist_, "Accept:");
  // curl would otherwise label a POSTFIELDS body as application/x-www-form-urlencoded.
  if (!has_type) ex->slist_ = curl_slist_append(ex->slist_, "Content-Type:");
  // For larger bodies curl may otherwise send "Expect: 100-continue" and wait for a reply before
  // the body.
  if (!has_expect) ex->slist_ = curl_slist_append(ex->slist_, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex->slist_);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlExchange::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlExchange::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
  // Must come last: from here on the pump thread may already be using the handle.
  pump_->add(ex);
  return ex;
}

}  // namespace

std::expected<std::shared_ptr<UpstreamTransport>, std::string> make_curl_transport(TransportOptions options) {
  auto pump = std::make_shared<Pump>();
  if (!pump->ok()) return std::unexpected(std::string("curl_multi_init failed"));
  pump->run_thread();
  return std::make_shared<CurlTransport>(options, std::move(pump));
}

// Any scheme but https takes the http variables. For an https URL with only http_proxy and
// ALL_PROXY set, the result is the value of ALL_PROXY.
ProxyChoice env_proxy_for(std::string_view url) {
  ProxyChoice out;
  const bool https = url.size() >= 8 && iequals(url.substr(0, 8), "https://");
  const char* proxy = https ? (env("https_proxy") ? env("https_proxy") : env("HTTPS_PROXY"))
                            : (env("http_proxy") ? env("http_proxy") : env("HTTP_PROXY"));
  if (proxy == nullptr) proxy = env("all_proxy") ? env("all_proxy") : env("ALL_PROXY");
  if (proxy != nullptr) out.proxy = proxy;
  const char* no_proxy = env("no_proxy") ? env("no_proxy") : env("NO_PROXY");
  if (no_proxy != nullptr) out.no_proxy = no_proxy;
  return out;
}

std::optional<std::string> ascii_host_url(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const std::size_t auth_start = scheme + 3;
  const std::size_t auth_end = std::min(url.find_first_of("/?#", auth_start), url.size());
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  std::size_t host_start = authority.rfind('@');
  host_start = host_start == std::string_view::npos ? 0 : host_start + 1;
  std::size_t host_end = authority.size();
  // A bracketed IPv6 host contains colons of its own, so no port is split off; being ASCII, such a
  // URL is returned as it is.
  if (authority.find('[', host_start) == std::string_view::npos) {
    const auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && colon >= host_start) host_end = colon;
  }
  const std::string host(authority.substr(host_start, host_end - host_start));
  bool ascii = true;
  for (unsigned char c : host) ascii &= c < 0x80;
  if (ascii) return std::string(url);
  char* converted = nullptr;
  // The input is normalized to NFC first, and nontransitional processing keeps "ß" distinct
  // instead of turning it into "ss".
  if (idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
    if (converted != nullptr) idn2_free(converted);
    return std::nullopt;
  }
  std::string out(url.substr(0, auth_start + host_start));
  out += converted;
  idn2_free(converted);
  out += url.substr(auth_start + host_end);
  return out;
}

}  // namespace tv4::local_gateway
