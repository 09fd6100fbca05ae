// SPDX-License-Identifier: Apache-2.0
#include "console/plain_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/ascii.h"
#include "base/environment.h"
#include "base/utf8.h"
#include "console/exchange_rules.h"
#include "console/transfer.h"

namespace tarvok {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The body of a reply, kept up to kMaxReplyBody. At the cap the reader
// stops with body_limit, which the parser, given a limit no reply reaches,
// never raises itself: that error means the rest was dropped, and the reply
// stands.
struct CappedBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) body_.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kMaxReplyBody)));
      ec = {};
    }

    template <class Buffers>
    size_t put(const Buffers& buffers, error_code& ec) {
      ec = {};
      size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer b = *it;
        const size_t n = std::min(b.size(), kMaxReplyBody - body_.size());
        body_.append(static_cast<const char*>(b.data()), n);
        taken += n;
        if (n < b.size()) {
          ec = http::error::body_limit;
          break;
        }
      }
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Reply = http::response_parser<CappedBody>;

// The room a reply is read into.
constexpr size_t kReadBuffer = 16384;

// How long a kept connection may stand idle.
constexpr std::chrono::seconds kKeptIdle(60);

struct Connection {
  explicit Connection(asio::io_context& ioc) : socket(ioc) {}
  // Its operations under way complete with operation_aborted. Closing a
  // descriptor cannot fail in a way that leaves anything to do.
  void close() {
    error_code ignored;
    socket.close(ignored);
  }
  tcp::socket socket;
  boost::beast::flat_buffer buffer;  // bytes read and not yet parsed
  Clock::time_point idleSince;       // while kept
};

// One request on its way. Its handlers hold it, so it lives until the last
// of them has run, whatever ended it.
struct Exchange {
  uint64_t id = 0;
  http::request<http::string_body> request;
  size_t pathBegin = 0, pathEnd = 0;  // the request's own path in the target
  PlainHttp::Done done;
  Clock::time_point sent;
  std::unique_ptr<Connection> connection;
  bool reused = false;   // the connection was kept from an earlier request
  bool retried = false;  // sent once more after a kept connection was found closed
  bool ended = false;    // done has run, or is never to run
  std::optional<Reply> reply;

  std::string_view path() const {
    return std::string_view(request.target()).substr(pathBegin, pathEnd - pathBegin);
  }
};

// A proxy from the environment could carry a request to this host: the
// variables libcurl reads for http. Loopback never goes through one.
bool proxyMayApply(const asio::ip::address& a) {
  if (a.is_loopback()) return false;
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
    if (!environmentValue(name).empty()) return true;
  return false;
}

// A part of a URL parsed by libcurl; none when it has no such part.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string s(text);
  curl_free(text);
  return s;
}

bool printableAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

bool closedByPeer(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

struct PlainHttp::State : std::enable_shared_from_this<PlainHttp::State> {
  State(asio::io_context& c, tcp::endpoint e, std::chrono::milliseconds l)
      : ioc(c), endpoint(e), limit(l), timer(c) {}

  asio::io_context& ioc;
  const tcp::endpoint endpoint;
  const std::chrono::milliseconds limit;
  std::string base;      // as given, for the messages
  std::string origin;    // "http://host:port", for the URLs handed to libcurl
  std::string host;      // the Host field
  std::string basePath;  // the base's own path, before every request's

  std::unordered_map<uint64_t, std::shared_ptr<Exchange>> live;
  std::deque<std::unique_ptr<Connection>> kept;  // idle, the most recently used last
  // The deadline of every request sent, in the order sent, which is theirs.
  // Entries of requests that have ended leave from the front.
  std::deque<std::pair<Clock::time_point, uint64_t>> deadlines;
  asio::steady_timer timer;
  bool timerArmed = false;
  bool closed = false;  // the PlainHttp is gone: nothing more is started or reported

  void start(const std::shared_ptr<Exchange>& x);
  void connect(const std::shared_ptr<Exchange>& x);
  void write(const std::shared_ptr<Exchange>& x);
  void read(const std::shared_ptr<Exchange>& x);
  void onReply(const std::shared_ptr<Exchange>& x, error_code ec);
  void retry(const std::shared_ptr<Exchange>& x);
  void fail(const std::shared_ptr<Exchange>& x, Status failure, unsigned status = 0);
  Handoff fromTheStart(const Exchange& x) const;
  std::optional<Handoff> redirect(const Exchange& x, unsigned status, std::string_view location);
  void end(const std::shared_ptr<Exchange>& x, std::variant<Ended, Handoff> outcome);
  void keep(std::unique_ptr<Connection> c);
  void drop(Exchange& x);
  void forget(uint64_t id);
  void armTimer();
  void onTimer();
  void timeOut(const std::shared_ptr<Exchange>& x);
};

std::unique_ptr<PlainHttp> PlainHttp::forBase(asio::io_context& ioc, std::string_view base,
                                             std::chrono::milliseconds limit) {
  if (base.find('\0') != std::string_view::npos || mayMultiplex(base)) return nullptr;
  CURLU* u = curl_url();
  if (u == nullptr) return nullptr;
  const std::string text(base);
  const bool parsed = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK;
  const std::optional<std::string> scheme = parsed ? urlPart(u, CURLUPART_SCHEME) : std::nullopt;
  std::optional<std::string> host = parsed ? urlPart(u, CURLUPART_HOST) : std::nullopt;
  const std::optional<std::string> port =
      parsed ? urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT) : std::nullopt;
  const bool plain = parsed && scheme == "http" && host && port && !urlPart(u, CURLUPART_USER) &&
                     !urlPart(u, CURLUPART_PASSWORD) && !urlPart(u, CURLUPART_QUERY) &&
                     !urlPart(u, CURLUPART_FRAGMENT) && !urlPart(u, CURLUPART_ZONEID);
  curl_url_cleanup(u);
  if (!plain) return nullptr;

  const bool v6 = host->size() > 2 && host->front() == '[' && host->back() == ']';
  error_code ec;
  const asio::ip::address address =
      asio::ip::make_address(v6 ? host->substr(1, host->size() - 2) : *host, ec);
  const StatusOr<int64_t> number = decimalIn(*port, 1, 65535);
  if (ec || !number || proxyMayApply(address)) return nullptr;

  // The base's own path as written: what follows its authority.
  const size_t authority = base.find("://") + 3;
  const size_t slash = base.find('/', authority);
  const std::string_view basePath =
      slash == std::string_view::npos ? std::string_view() : base.substr(slash);
  if (!printableAscii(basePath) || basePath.find_first_of("?#") != std::string_view::npos)
    return nullptr;

  auto s = std::make_shared<State>(
      ioc, tcp::endpoint(address, static_cast<unsigned short>(*number)), limit);
  s->base = std::string(base);
  s->host = *host;
  if (*number != 80) s->host += ":" + *port;  // as libcurl writes it
  s->origin = "http://" + *host + ":" + *port;
  s->basePath = std::string(basePath);
  return std::unique_ptr<PlainHttp>(new PlainHttp(std::move(s)));
}

PlainHttp::PlainHttp(std::shared_ptr<State> s) : s_(std::move(s)) {}

PlainHttp::~PlainHttp() {
  s_->closed = true;
  for (auto& [id, x] : s_->live) s_->drop(*x);
  s_->live.clear();
  for (auto& c : s_->kept) c->close();
  s_->kept.clear();
  s_->timer.cancel();
}

bool PlainHttp::takes(const ConsoleRequest& p, std::string_view token) const {
  const std::string_view method = methodOf(p);
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods) &&
         !p.path.empty() && p.path.front() == '/' && printableAscii(p.path) &&
         validHeaderValue(token);
}

void PlainHttp::send(uint64_t id, const ConsoleRequest& p, const std::string& token, Done done) {
  auto x = std::make_shared<Exchange>();
  x->id = id;
  x->done = std::move(done);
  x->sent = Clock::now();

  const std::string_view method = methodOf(p);
  http::request<http::string_body>& r = x->request;
  r.method_string(method);
  std::string target = s_->basePath;
  x->pathBegin = target.size();
  target += p.path;
  x->pathEnd = target.size();
  if (!p.query.empty()) {
    target.push_back('?');
    target += encodeQuery(p.query);
  }
  r.target(target);
  r.version(11);
  r.set(http::field::host, s_->host);
  r.set(http::field::user_agent, userAgent());
  r.set(http::field::accept, "application/json");
  if (!token.empty()) r.set(http::field::authorization, "Bearer " + token);
  if (p.body) r.set(http::field::content_type, "application/json");
  // The trace context was checked for its format, so it cannot break the
  // header block.
  if (!p.traceparent.empty() && validHeaderValue(p.traceparent)) {
    r.set("traceparent", p.traceparent);
    if (!p.tracestate.empty() && validHeaderValue(p.tracestate)) r.set("tracestate", p.tracestate);
  }
  if (p.body) r.body() = *p.body;
  // A POST without a body still says it has none, as libcurl's does.
  if (p.body || method == "POST" || method == "PUT" || method == "PATCH")
    r.content_length(r.body().size());

  s_->live.emplace(id, x);
  s_->deadlines.emplace_back(x->sent + s_->limit, id);
  s_->armTimer();
  // Every step from here completes later, as an asynchronous operation, so
  // done never runs inside send.
  s_->start(x);
}

void PlainHttp::cancel(uint64_t id) {
  const auto it = s_->live.find(id);
  if (it == s_->live.end()) return;
  const std::shared_ptr<Exchange> x = it->second;
  s_->drop(*x);
  s_->forget(id);
}

// ---- the road of a request -------------------------------------------------

void PlainHttp::State::start(const std::shared_ptr<Exchange>& x) {
  if (kept.empty()) {
    connect(x);
    return;
  }
  x->connection = std::move(kept.back());
  kept.pop_back();
  x->reused = true;
  write(x);
}

void PlainHttp::State::connect(const std::shared_ptr<Exchange>& x) {
  x->connection = std::make_unique<Connection>(ioc);
  x->reused = false;
  x->connection->socket.async_connect(endpoint, [s = shared_from_this(), x](error_code ec) {
    if (x->ended) return;
    // libcurl tries again from the start, and says why in its own words if
    // it cannot connect either.
    if (ec) return s->end(x, s->fromTheStart(*x));
    error_code ignored;
    x->connection->socket.set_option(tcp::no_delay(true), ignored);
    s->write(x);
  });
}

void PlainHttp::State::write(const std::shared_ptr<Exchange>& x) {
  http::async_write(x->connection->socket, x->request,
                    [s = shared_from_this(), x](error_code ec, size_t) {
                      if (x->ended) return;
                      if (ec && x->reused && !x->retried) return s->retry(x);
                      if (ec) return s->fail(x, Status::unreachable(
                                                    oneLine("cannot reach " + s->base + ": " +
                                                            ec.message())));
                      s->read(x);
                    });
}

void PlainHttp::State::read(const std::shared_ptr<Exchange>& x) {
  // Beast reads as much as the buffer has room for, at least 512 bytes: a
  // buffer left to grow by itself would read a large reply 512 bytes a
  // system call. 16 KiB, as libcurl reads, while the reply comes in.
  x->connection->buffer.reserve(kReadBuffer);
  x->reply.emplace();
  // CappedBody keeps to the cap; a limit of none reads as exceeded by any
  // length in Beast 1.74, so the parser's own is the largest there is.
  x->reply->body_limit(std::numeric_limits<std::uint64_t>::max());
  http::async_read(x->connection->socket, x->connection->buffer, *x->reply,
                   [s = shared_from_this(), x](error_code ec, size_t) { s->onReply(x, ec); });
}

void PlainHttp::State::onReply(const std::shared_ptr<Exchange>& x, error_code ec) {
  if (x->ended) return;
  Reply& reply = *x->reply;
  const bool cut = ec == http::error::body_limit;
  if (ec && !cut) {
    if (!reply.got_some() && x->reused && !x->retried && closedByPeer(ec)) return retry(x);
    if (!reply.got_some())
      return fail(x, Status::unreachable(oneLine(
                         "cannot reach " + base + ": " +
                         (closedByPeer(ec) ? std::string("empty reply from server") : ec.message()))));
    if (!reply.is_header_done())
      return fail(x, Status::unreachable(oneLine(
                         "cannot reach " + base + ": " +
                         (closedByPeer(ec)
                              ? std::string("the connection closed in the middle of the answer's "
                                            "headers")
                              : ec.message()))));
    return fail(x,
                Status::reset(oneLine("the answer broke off after " +
                                      std::to_string(reply.get().body().size()) +
                                      " bytes of its body: " + ec.message())),
                reply.get().result_int());
  }
  const unsigned status = reply.get().result_int();
  // An interim answer (100 Continue, 103 Early Hints): the final one follows.
  if (!cut && status >= 100 && status < 200 && status != 101) return read(x);
  const std::string_view location = reply.get()[http::field::location];
  const bool reusable =
      !cut && reply.is_done() && reply.keep_alive() && x->connection->buffer.size() == 0;
  if (status >= 300 && status < 400 && !trimSpace(location).empty()) {
    std::optional<Handoff> h = redirect(*x, status, trimSpace(location));
    if (reusable) keep(std::move(x->connection));
    if (h) return end(x, std::move(*h));
    return fail(x, Status::unreachable("cannot reach " + base +
                                       ": the redirect's Location cannot be read"),
                status);
  }
  if (reusable) keep(std::move(x->connection));
  StatusOr<std::string> w = resultOfReply(status, std::move(reply.get().body()), x->path());
  const ConsoleOutcome outcome = outcomeOf(w, status);
  end(x, Ended{std::move(w), outcome,
               std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - x->sent)});
}

// The service closed a kept connection before it answered: it had let the
// connection go, most likely while it stood idle, and never saw the request.
void PlainHttp::State::retry(const std::shared_ptr<Exchange>& x) {
  x->retried = true;
  x->connection->close();  // its operations have all completed
  x->reply.reset();
  connect(x);
}

void PlainHttp::State::fail(const std::shared_ptr<Exchange>& x, Status failure, unsigned status) {
  StatusOr<std::string> w(std::move(failure));
  const ConsoleOutcome outcome = outcomeOf(w, status);
  end(x, Ended{std::move(w), outcome,
               std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - x->sent)});
}

PlainHttp::Handoff PlainHttp::State::fromTheStart(const Exchange& x) const {
  Handoff h;
  h.request.method = std::string(x.request.method_string());
  h.request.path = std::string(x.path());
  if (x.request.count(http::field::content_type) > 0) h.request.body = x.request.body();
  h.request.traceparent = std::string(x.request["traceparent"]);
  h.request.tracestate = std::string(x.request["tracestate"]);
  h.url = origin + std::string(x.request.target());
  const std::string_view bearer = x.request[http::field::authorization];
  if (hasPrefixFoldAscii(bearer, "Bearer ")) h.token = std::string(bearer.substr(7));
  h.redirects = 10;
  return h;
}

// libcurl goes on from the Location, as it would have followed it: a POST
// becomes a GET on 301, 302 and 303, anything but HEAD on 303; the token
// goes only where the first request went (scheme, host and port alike).
std::optional<PlainHttp::Handoff> PlainHttp::State::redirect(const Exchange& x, unsigned status,
                                                             std::string_view location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  const std::string from = origin + std::string(x.request.target());
  const std::string to(location);
  std::optional<std::string> url, scheme, host, port;
  if (curl_url_set(u, CURLUPART_URL, from.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, to.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
    url = urlPart(u, CURLUPART_URL);
    scheme = urlPart(u, CURLUPART_SCHEME);
    host = urlPart(u, CURLUPART_HOST);
    port = urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  if (!url) return std::nullopt;

  Handoff h = fromTheStart(x);
  h.url = *url;
  h.redirects = 9;
  const std::string_view method = x.request.method_string();
  const bool toGet = (method == "POST" && (status == 301 || status == 302)) ||
                     (status == 303 && method != "HEAD");
  if (toGet) {
    h.request.method = "GET";
    h.request.body.reset();
  }
  const bool sameHost = scheme == "http" && origin == "http://" + host.value_or("") + ":" +
                                                          port.value_or("");
  if (!sameHost) h.token.clear();
  return h;
}

void PlainHttp::State::end(const std::shared_ptr<Exchange>& x,
                           std::variant<Ended, Handoff> outcome) {
  x->ended = true;
  // A connection not kept closes; it stays with the exchange until the
  // last handler that may still use it has run.
  if (x->connection) x->connection->close();
  forget(x->id);
  Done done = std::move(x->done);
  if (!closed && done) done(std::move(outcome));
}

void PlainHttp::State::keep(std::unique_ptr<Connection> c) {
  c->buffer.shrink_to_fit();  // empty: an idle connection holds no buffer
  // Every connection is kept: a request takes a kept one before it opens
  // one, so the road never holds more connections than it once had requests
  // under way, which HTTP mode's descriptor budget allows for. Closing some
  // whenever a burst of answers outnumbered the requests still under way
  // made a tenth of the requests at 2,048 connections open a new one.
  // Those idle for a minute close, well before a service lets them go.
  const Clock::time_point now = Clock::now();
  c->idleSince = now;
  kept.push_back(std::move(c));
  while (now - kept.front()->idleSince > kKeptIdle) {
    kept.front()->close();
    kept.pop_front();
  }
}

void PlainHttp::State::forget(uint64_t id) {
  live.erase(id);
  // The front of the deadlines belongs to requests still under way.
  while (!deadlines.empty() && live.count(deadlines.front().second) == 0) deadlines.pop_front();
  if (live.empty()) timer.cancel();  // nothing to watch: the loop may run out
}

// The request is over without its done: its connection closes (the console
// hears of it) and its handlers, when they come, find it ended.
void PlainHttp::State::drop(Exchange& x) {
  x.ended = true;
  x.done = nullptr;
  if (x.connection) x.connection->close();
}

// ---- the time limit ----------------------------------------------------------

void PlainHttp::State::armTimer() {
  if (timerArmed || deadlines.empty()) return;
  timerArmed = true;
  timer.expires_at(deadlines.front().first);
  timer.async_wait([s = shared_from_this()](error_code ec) {
    s->timerArmed = false;
    if (s->closed) return;
    // Cancelled when the last request ended; one sent since then has
    // waited for this wait to go.
    if (ec) return s->armTimer();
    s->onTimer();
  });
}

void PlainHttp::State::onTimer() {
  const Clock::time_point now = Clock::now();
  while (!deadlines.empty()) {
    const auto [at, id] = deadlines.front();
    const auto it = live.find(id);
    if (it != live.end() && at > now) break;
    deadlines.pop_front();
    if (it == live.end()) continue;
    const std::shared_ptr<Exchange> x = it->second;  // it goes as the request ends
    timeOut(x);
  }
  armTimer();
}

void PlainHttp::State::timeOut(const std::shared_ptr<Exchange>& x) {
  const std::string after = "timed out after " + std::to_string(limit.count()) + " ms";
  // Before the answer's headers the service was never reached; after them
  // it stopped in the middle of the answer.
  const bool headers = x->reply && x->reply->is_header_done();
  fail(x,
       headers ? Status::timedOut(after + " with " + std::to_string(x->reply->get().body().size()) +
                                  " bytes of the answer's body received")
               : Status::timedOut("cannot reach " + base + ": " + after),
       headers ? x->reply->get().result_int() : 0);
}

}  // namespace tarvok
