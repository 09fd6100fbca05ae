// SPDX-License-Identifier: Apache-2.0
// The HTTP service of HTTP mode on Boost.Beast and Asio.
//
// Connections are asynchronous and share a few I/O threads, so an idle
// keep-alive connection costs a socket and a small record, not a thread. Each
// connection stays on one I/O thread and walks through the phases of one
// request: waiting for it (120 s idle), its headers (10 s from the request's
// start), its body (30 s from the start), its dispatch (55 s from the end of
// the headers), then the answer, which must be written within 60 s of the end
// of the headers. One timer per connection enforces whichever deadline the
// current phase has. While a request is dispatched the connection watches
// its socket, so that a client that hangs up has its console requests
// cancelled at once.
//
// Answers that a client does not read are bounded twice: the kernel takes at
// most kUnsentLimit bytes of a connection's answer beyond what is on the way
// (TCP_NOTSENT_LOWAT), and no new request is read from a connection until
// its answer is taken; the bytes still held here for every connection count
// against a limit for the process, past which a large answer is replaced by
// a 503. A connection whose answer is not taken within its write deadline is
// reset, which frees its buffers at once.
//
// Descriptors: every connection takes one and every request in flight one
// more for its console request. The bound on requests in flight follows
// from the descriptor limit, and when connections would take what requests
// in flight need, or accepting runs out of descriptors, the oldest idle
// keep-alive connections are closed.
//
// A stop (HttpService::shutdown) closes the listener and, on each I/O
// thread, the connections that wait for a request; from then on no
// connection is kept alive after its answer, so the service drains as the
// requests in flight are answered. Each I/O thread keeps the set of its open
// connections for this, and for the time-out answers at the drain time.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "client_async.h"
#include "ascii.h"
#include "demo_redis.h"
#include "http.h"
#include "http_endpoint.h"
#include "log.h"
#include "metrics.h"
#include "metrics_listener.h"
#include "utf8.h"

namespace tarvok {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kHeaders = std::chrono::seconds(10);
constexpr auto kAnswer = std::chrono::seconds(60);
static_assert(kDispatchDeadline < kAnswer, "an answer cut short by time must still go out");
// How long a closing connection keeps reading what the client still sends,
// so that the close does not reset the answer before the client reads it.
constexpr auto kClosing = std::chrono::seconds(2);
// The most of an answer the kernel holds unsent for one connection; past it
// the write waits for the client to read.
constexpr int kUnsentLimit = 128 * 1024;
// What a client may send while its request is dispatched (pipelined
// requests) and still be served after the answer; anything more is dropped
// and the connection ends after the answer.
constexpr size_t kPipelinedLimit = 64 * 1024;
// Answers up to this size are never refused for the bytes waiting to be
// written: a ping, an error, a small report.
constexpr int64_t kSmallAnswer = 16 * 1024;

class HttpConnection;

// The open connections of one I/O thread, for a stop to reach; only that
// thread touches it.
struct ThreadConnections {
  std::unordered_set<HttpConnection*> open;
};

// Idle keep-alive connections, oldest first, for closing when descriptors
// run short. Any thread; a connection is closed on its own thread.
class IdleConnections {
 public:
  // Adds an idle connection; the number is its place, for remove().
  uint64_t add(std::weak_ptr<HttpConnection> p) {
    std::lock_guard<std::mutex> l(mu_);
    byAge_.emplace(++next_, std::move(p));
    return next_;
  }
  void remove(uint64_t slot) {
    std::lock_guard<std::mutex> l(mu_);
    byAge_.erase(slot);
  }
  // Takes the oldest one off the list, if any.
  std::optional<std::pair<uint64_t, std::weak_ptr<HttpConnection>>> takeOldest() {
    std::lock_guard<std::mutex> l(mu_);
    if (byAge_.empty()) return std::nullopt;
    auto p = std::move(*byAge_.begin());
    byAge_.erase(byAge_.begin());
    return p;
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<HttpConnection>> byAge_;
  uint64_t next_ = 0;
};

// What every connection shares; only the counts change once serving starts.
struct Service {
  uslugaHTTP endpoint;
  TrustedNetworks trusted;
  std::chrono::seconds idleTimeout;
  int64_t maxUnwritten;     // bytes of answers waiting to be written, in the process
  int64_t maxConnections;  // connections beyond which idle ones are closed
  Clock::duration requestTime;  // from a request's first byte to the end of its body
  // Large answers render here, off the I/O threads.
  asio::thread_pool rendering{std::clamp(std::thread::hardware_concurrency(), 1u, 4u)};

  std::atomic<int64_t> unwritten{0};  // bytes of answers waiting to be written
  std::atomic<int64_t> connections{0};
  IdleConnections idle{};

  // A stop has begun: no connection is kept alive after its answer, and
  // one waiting for a request closes.
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> drained{0};   // answers given since the stop began
  std::atomic<int64_t> cutShort{0};  // time-out answers given at the drain time

  // The end of serving is waited for on ended: the last connection gone
  // during a stop, a failure to accept, or a stop at once.
  std::mutex endMu{};
  std::condition_variable ended{};
  std::string failure{};  // guarded by endMu
  bool acceptingEnded = false;  // guarded by endMu: no connection comes any more

  void connectionGone() {
    if (connections.fetch_sub(1, std::memory_order_acq_rel) != 1 || !stopping.load()) return;
    { std::lock_guard<std::mutex> l(endMu); }  // the waiter is not between its check and its wait
    ended.notify_all();
  }

  // After a stop: the listener has taken its last connection.
  void acceptingDone() {
    {
      std::lock_guard<std::mutex> l(endMu);
      acceptingEnded = true;
    }
    ended.notify_all();
  }

  void fail(std::string message) {
    {
      std::lock_guard<std::mutex> l(endMu);
      failure = std::move(message);
    }
    ended.notify_all();
  }

  // Counts n bytes of an answer as waiting to be written, or refuses them
  // when that would pass maxUnwritten. A small answer, and one while nothing
  // else waits, is always taken: pings stay answered, and an answer larger
  // than the limit can still go out alone.
  bool takeUnwritten(int64_t n) {
    int64_t now = unwritten.load(std::memory_order_relaxed);
    do {
      if (n > kSmallAnswer && now > 0 && now + n > maxUnwritten) return false;
    } while (!unwritten.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
    return true;
  }
};

std::string_view firstField(const bhttp::request<bhttp::string_body>& req, bhttp::field f) {
  const auto it = req.find(f);
  return it == req.end() ? std::string_view() : std::string_view(it->value());
}

// The path of a request target, percent-decoded; an absolute-form target
// yields its path, and a path with a bad escape stays as sent.
std::string path(std::string_view target) {
  if (const size_t s = target.find("://"); !target.empty() && target.front() != '/' && s != target.npos) {
    const size_t p = target.find_first_of("/?#", s + 3);
    target = p == target.npos || target[p] != '/' ? std::string_view("/") : target.substr(p);
  }
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    if (i + 2 >= target.size() || hexValue(target[i + 1]) < 0 || hexValue(target[i + 2]) < 0)
      return std::string(target);
    out.push_back(static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2])));
    i += 2;
  }
  return out;
}

std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  // A dual-stack listener sees IPv4 peers as mapped IPv6; report them as IPv4.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  const std::string host = a.to_string();
  const std::string port = std::to_string(ep.port());
  return a.is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// Whether the request's framing can be trusted (RFC 9112 section 6.3): a
// Transfer-Encoding must end in chunked and come without a Content-Length,
// or else where the body ends is unknown and it could be read as a request
// of its own. (A header folded over lines reaches us unfolded, which the
// same section allows.)
bool frameIsSafe(const bhttp::request<bhttp::string_body>& req) {
  bool encoding = false;
  std::string_view lastOnes;
  for (const auto& f : req) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    encoding = true;
    const std::string_view v = f.value();
    const size_t comma = v.rfind(',');
    lastOnes = trimSpace(comma == v.npos ? v : v.substr(comma + 1));
  }
  if (!encoding) return true;
  return req.find(bhttp::field::content_length) == req.end() && beast::iequals(lastOnes, "chunked");
}

const std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
const std::string_view kTooManyHeaders =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// More than one Host makes the target's authority ambiguous (RFC 9112
// section 3.2): refused with 400.
bool singleHost(const bhttp::request<bhttp::string_body>& req) {
  const auto [first, last] = req.equal_range(bhttp::field::host);
  return std::distance(first, last) <= 1;
}

// One connection. Every handler runs on the connection's I/O thread.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket s, Service& u, IoThread io, ThreadConnections& open, std::string remote)
      : socket_(std::move(s)), deadline_(socket_.get_executor()), u_(u), io_(io), open_(open),
        remote_(std::move(remote)) {
    u_.connections.fetch_add(1, std::memory_order_relaxed);
    if (io_.metrics) io_.metrics->connections(1);
  }
  ~HttpConnection() {
    releaseUnwritten();
    if (idleSlot_ != 0) u_.idle.remove(idleSlot_);
    open_.open.erase(this);
    if (io_.metrics) io_.metrics->connections(-1);
    u_.connectionGone();
  }

  void start() {
    open_.open.insert(this);
    readHeader();
    if (u_.stopping.load()) onStop();
  }
  auto executor() { return socket_.get_executor(); }

  // Closes the connection if it is still the idle one numbered nr: taken off
  // the list for a new client while it had not yet moved on.
  void closeIfIdle(uint64_t slot) {
    if (idleSlot_ != slot || closed_) return;
    idleSlot_ = 0;
    close();
  }

  // The service stops: a connection waiting for a request closes; one with a
  // request under way is closed after its answer (see sendAnswer()).
  void onStop() {
    if (!closed_ && waitingForRequest()) close();
  }

  // The drain time is up: a request still dispatched gets the time-out
  // answer now, and a request still being read is dropped with its
  // connection. True when a time-out answer was given.
  bool onDrainTimeUp() {
    if (closed_) return false;
    if (phase_ == Phase::dispatching && handling_) {
      auto o = std::move(handling_);
      o->deadlinePassed();
      return true;
    }
    if (phase_ == Phase::idle || phase_ == Phase::header || phase_ == Phase::body) close();
    return false;
  }

 private:
  enum class Phase { idle, header, body, dispatching, answering, closing };

  // No byte of a next request has arrived: idle between requests, or a new
  // connection that has sent nothing yet.
  bool waitingForRequest() {
    const bool before = phase_ == Phase::idle ||
                        (phase_ == Phase::header && !parser_->is_header_done() && buf_.size() == 0);
    error_code ec;
    return before && socket_.available(ec) == 0;
  }

  // Deadlines only move later within a request, so the timer is re-armed only
  // when a phase needs an earlier one; a later deadline is checked when the
  // timer fires.
  void setDeadline(Phase f, Clock::time_point t) {
    phase_ = f;
    deadlineAt_ = t;
    if (waitPending_ && deadline_.expiry() <= t) return;
    arm(t);
  }

  void arm(Clock::time_point t) {
    waitPending_ = true;
    deadline_.expires_at(t);
    deadline_.async_wait([self = shared_from_this()](error_code ec) { self->onDeadline(ec); });
  }

  void onDeadline(error_code ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed or closed
    waitPending_ = false;
    if (closed_) return;
    if (Clock::now() < deadlineAt_) {
      arm(deadlineAt_);
      return;
    }
    if (phase_ == Phase::body) {
      // A body still arriving at the request's deadline: the pending read
      // ends as cancelled and the client gets its 408.
      error_code ig;
      socket_.cancel(ig);
      return;
    }
    if (phase_ == Phase::dispatching && handling_) {
      // The answer, with what is done, comes back through sendAnswer().
      auto o = std::move(handling_);
      o->deadlinePassed();
      return;
    }
    if (phase_ == Phase::idle && Clock::now() < idleDeadline_) {
      // The write deadline of the last answer has come while idle: the
      // client that has read it stays as long as any idle one.
      if (unsentBytes() > 0) return resetConnection();
      deadlineAt_ = idleDeadline_;
      arm(deadlineAt_);
      return;
    }
    // An answer not taken in time, or left unread by an idle client, is
    // dropped with the connection at once rather than left to the kernel.
    if ((phase_ == Phase::answering || phase_ == Phase::idle) && unsentBytes() > 0)
      return resetConnection();
    close();
  }

  void waitForRequest() {
    // Until the client has read the last answer, the answer's write deadline
    // applies too.
    idleDeadline_ = Clock::now() + u_.idleTimeout;
    const bool unread = unsentBytes() > 0 && writeDeadline_ < idleDeadline_;
    setDeadline(Phase::idle, unread ? writeDeadline_ : idleDeadline_);
    idleSlot_ = u_.idle.add(weak_from_this());
    socket_.async_read_some(buf_.prepare(512),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (self->idleSlot_ != 0) {
                                self->u_.idle.remove(self->idleSlot_);
                                self->idleSlot_ = 0;
                              }
                              if (self->closed_) return;
                              if (ec) return self->close();
                              self->buf_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    start_ = Clock::now();
    setDeadline(Phase::header, start_ + kHeaders);
    parser_.emplace();
    // The body limit is checked after the token and the demo limit; until
    // then no size is refused.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(socket_, buf_, *parser_,
                             [self = shared_from_this()](error_code ec, size_t) {
                               self->afterHeader(ec);
                             });
  }

  void afterHeader(error_code ec) {
    if (closed_) return;
    if (ec) return rejectHeader(ec);
    const auto& req = parser_->get();
    if (!frameIsSafe(req) || !singleHost(req)) return sendRaw(kBadRequest, 400);
    // An HTTP/1.0 request with Transfer-Encoding may be framed otherwise by
    // whoever passed it on; it is served, and the connection ends after it.
    closeAfterAnswer_ = req.version() < 11 && req.find(bhttp::field::transfer_encoding) != req.end();
    headerEnd_ = Clock::now();
    buildRequest();
    d_ = {};
    HeaderStep step = u_.endpoint.afterHeaders(
        z_, d_, io_.ioc, [self = shared_from_this()](std::optional<HttpAnswer> o) {
          if (self->closed_) return;
          if (o) return self->sendAnswer(std::move(*o));
          self->readAfterHeader();
        });
    switch (step.next) {
      case HeaderStep::Next::answer: return sendAnswer(std::move(step.answer));
      case HeaderStep::Next::readBody: return readAfterHeader();
      case HeaderStep::Next::wait: return;  // the demo count comes back later
    }
  }

  // The request may go on: its body is read next.
  void readAfterHeader() {
    const auto length = parser_->content_length();
    if (length && *length > maxBody)
      return dispatch(Status::tooLarge("request body too large"));
    parser_->body_limit(maxBody);
    setDeadline(Phase::body, start_ + u_.requestTime);
    if (parser_->is_done()) return dispatch(std::string());
    const auto& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(firstField(req, bhttp::field::expect), "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->closed_) return;
                          if (ec) return self->onBodyRead(ec);
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void rejectHeader(error_code ec) {
    if (ec == bhttp::error::header_limit) return sendRaw(kTooManyHeaders, 431);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return sendRaw(kBadRequest, 400);
    close();  // timeout, reset or the client went away
  }

  void buildRequest() {
    const auto& req = parser_->get();
    z_.method = std::string(req.method_string());
    z_.path = path(req.target());
    z_.authorization = firstField(req, bhttp::field::authorization);
    z_.accept = firstField(req, bhttp::field::accept);
    z_.userAgent = firstField(req, bhttp::field::user_agent);
    z_.host = firstField(req, bhttp::field::host);
    if (const auto it = req.find(bhttp::field::origin); it != req.end())
      z_.origin = std::string(it->value());
    else
      z_.origin.reset();
    const auto optional = [&req](std::string_view name) -> std::optional<std::string> {
      const auto it = req.find(name);
      if (it == req.end()) return std::nullopt;
      return std::string(it->value());
    };
    z_.mcp.protocolVersion = optional("MCP-Protocol-Version");
    z_.mcp.method = optional("Mcp-Method");
    z_.mcp.name = optional("Mcp-Name");
    // A trace context split over several header lines is not one we can
    // trust to be whole; it is dropped.
    z_.mcp.traceparent = req.count("traceparent") == 1 ? optional("traceparent").value() : "";
    z_.mcp.tracestate = req.count("tracestate") == 1 ? optional("tracestate").value() : "";
    std::string forwarded;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!forwarded.empty()) forwarded.append(", ");
      forwarded.append(it->value());
    }
    z_.address = adresKlienta(u_.trusted, forwarded, remote_);
  }

  void readBody() {
    bhttp::async_read(socket_, buf_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      self->onBodyRead(ec);
    });
  }

  void onBodyRead(error_code ec) {
    if (closed_) return;
    if (!ec) return dispatch(std::move(parser_->get().body()));
    Status failed = bodyReadFailure(ec);
    // A client that reset the connection cannot read an answer.
    if (failed.code() == StatusCode::kReset) return close();
    dispatch(std::move(failed));
  }

  // Why a body read ended with ec. Only the request's deadline cancels a
  // read in this phase (onDeadline).
  static Status bodyReadFailure(error_code ec) {
    if (ec == asio::error::operation_aborted) return Status::timedOut("request body too slow");
    if (ec == bhttp::error::body_limit) return Status::tooLarge("request body too large");
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
      return Status::reset("request body: the client reset the connection");
    // A body cut short by the client's end of stream, or a broken chunk.
    return Status::invalidArgument("request body: " + ec.message());
  }

  // Hands the body, or why it could not be read, to the endpoint, whose
  // answer comes later, once, on this thread.
  void dispatch(StatusOr<std::string> body) {
    setDeadline(Phase::dispatching, headerEnd_ + kDispatchDeadline);
    handling_ = u_.endpoint.dispatchBody(z_, d_, std::move(body), io_,
                                         [self = shared_from_this()](HttpAnswer a) {
                                      self->sendAnswer(std::move(a));
                                    });
    if (handling_) guardClient();
  }

  // Notices a client that hangs up while its request is dispatched, however
  // much it sent after the request: what it sends is read on (pipelined
  // requests, served after the answer), so that its end of stream or reset
  // is seen behind it. The answer cancels the watch (sendAnswer()).
  void guardClient() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec == asio::error::operation_aborted || self->closed_) return;
      if (self->phase_ != Phase::dispatching || !self->handling_) return;  // answered meanwhile
      if (!ec && self->readPipelined()) return self->guardClient();
      auto o = std::move(self->handling_);
      o->interrupt();
      self->close();
    });
  }

  // Reads what the client has sent without waiting: into buf_ up to
  // kPipelinedLimit bytes, dropped beyond (the connection then ends after the
  // answer). False when the client is gone: end of stream or an error. No
  // read is pending on buf_ while a request is dispatched.
  bool readPipelined() {
    for (int i = 0; i < 16; ++i) {  // a fast sender cannot hold the thread; the wait fires again
      const bool full = buf_.size() >= kPipelinedLimit;
      char scratch[4096];
      const auto b = full ? asio::mutable_buffer(scratch, sizeof scratch) : buf_.prepare(4096);
      const ssize_t n = ::recv(socket_.native_handle(), b.data(), b.size(), MSG_DONTWAIT);
      if (n > 0) {
        if (full) droppedPipelined_ = true;
        else buf_.commit(static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
  }

  void sendAnswer(HttpAnswer o) {
    if (closed_) return;
    if (phase_ == Phase::dispatching) {
      // The watch on the client (guardClient) ends with its request.
      handling_.reset();
      error_code ig;
      socket_.cancel(ig);
    }
    // The answer waits here until the kernel takes it; past the process's
    // limit for such bytes a large one gives way to a 503.
    if (!u_.takeUnwritten(static_cast<int64_t>(o.body.size()))) {
      o = busyAnswer();
      u_.takeUnwritten(static_cast<int64_t>(o.body.size()));
    }
    unwritten_ = static_cast<int64_t>(o.body.size());
    if (io_.metrics)
      io_.metrics->countRequest(z_.path == "/zdrowie" ? Route::health : Route::mcp, o.status,
                                o.refusedBy, Clock::now() - start_);
    const auto& req = parser_->get();
    // An answer given before the body was read ends the connection: the
    // unread body would otherwise be taken for the next request.
    const bool next = req.keep_alive() && parser_->is_done() && !closeAfterAnswer_ &&
                       !droppedPipelined_ && !u_.stopping.load();
    if (u_.stopping.load()) u_.drained.fetch_add(1, std::memory_order_relaxed);
    res_ = {};
    res_.version(req.version());
    res_.result(static_cast<unsigned>(o.status));
    for (auto& [name, value] : o.headers) res_.set(name, value);
    res_.content_length(o.body.size());
    if (req.method() != bhttp::verb::head) res_.body() = std::move(o.body);
    res_.keep_alive(next);
    writeDeadline_ = headerEnd_ + kAnswer;
    setDeadline(Phase::answering, writeDeadline_);
    bhttp::async_write(socket_, res_, [self = shared_from_this(), next](error_code ec, size_t) {
      self->afterWrite(ec, next);
    });
  }

  void sendRaw(std::string_view text, int status) {
    if (u_.stopping.load()) u_.drained.fetch_add(1, std::memory_order_relaxed);
    if (io_.metrics)
      io_.metrics->countRequest(Route::mcp, status, RefusalReason::none, Clock::now() - start_);
    writeDeadline_ = Clock::now() + kAnswer;
    setDeadline(Phase::answering, writeDeadline_);
    asio::async_write(socket_, asio::buffer(text.data(), text.size()),
                      [self = shared_from_this()](error_code ec, size_t) {
                        self->afterWrite(ec, false);
                      });
  }

  void afterWrite(error_code ec, bool next) {
    releaseUnwritten();
    if (closed_) return;
    if (ec) return close();
    res_ = {};
    if (!next || u_.stopping.load()) return finishClose();
    parser_.reset();
    if (buf_.size() > 0) return readHeader();  // a pipelined request is waiting
    buf_.shrink_to_fit();  // idle connections hold no buffer
    waitForRequest();
  }

  // Ends the connection after an answer: stop sending, then read and drop what
  // the client still sends until it closes or kClosing passes.
  void finishClose() {
    error_code ig;
    socket_.shutdown(tcp::socket::shutdown_send, ig);
    setDeadline(Phase::closing, Clock::now() + kClosing);
    buf_.consume(buf_.size());
    evict();
  }

  void evict() {
    socket_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->evict();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ig;
    socket_.shutdown(tcp::socket::shutdown_both, ig);
    socket_.close(ig);
    deadline_.cancel();
  }

  // Closes with a reset: what the kernel still holds for the client is
  // dropped now instead of being retried for minutes after the close.
  void resetConnection() {
    error_code ig;
    socket_.set_option(asio::socket_base::linger(true, 0), ig);
    close();
  }

  // Bytes of answers the kernel holds that the client has not acknowledged.
  int unsentBytes() {
    int n = 0;
    if (closed_ || ::ioctl(socket_.native_handle(), SIOCOUTQ, &n) != 0) return 0;
    return n;
  }

  // The answer is no longer waiting here.
  void releaseUnwritten() {
    if (unwritten_ == 0) return;
    u_.unwritten.fetch_sub(unwritten_, std::memory_order_relaxed);
    unwritten_ = 0;
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  Phase phase_ = Phase::header;
  Clock::time_point deadlineAt_;
  bool waitPending_ = false;  // a wait on deadline_ is pending
  bool closed_ = false;

  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
  Clock::time_point start_, headerEnd_;
  Clock::time_point writeDeadline_;  // the write deadline of the last answer
  Clock::time_point idleDeadline_;
  bool closeAfterAnswer_ = false;  // the request's framing calls for a close after the answer
  bool droppedPipelined_ = false;  // pipelined bytes were dropped: close after the answer
  int64_t unwritten_ = 0;  // bytes of the answer counted in u_.unwritten
  uint64_t idleSlot_ = 0;  // the place in u_.idle while idle; 0 when not idle
  HttpRequest z_;
  Access d_;
  std::shared_ptr<PendingRequest> handling_;  // the request being dispatched

  Service& u_;
  IoThread io_;
  ThreadConnections& open_;
  const std::string remote_;
};

// Closes up to ile of the oldest idle connections, each on its own thread;
// returns how many were taken off the list.
int closeOldestIdle(Service& u, int most) {
  int n = 0;
  while (n < most) {
    auto w = u.idle.takeOldest();
    if (!w) break;
    auto p = w->second.lock();
    if (!p) continue;
    // Only the task holds p, so that the connection ends on its own thread.
    auto ex = p->executor();
    asio::post(ex, [p = std::move(p), slot = w->first] { p->closeIfIdle(slot); });
    ++n;
  }
  return n;
}

// A system message as the tail of ours: "Address already in use" reads
// "address already in use" after a colon.
std::string lowercase(std::string s) {
  if (!s.empty()) s[0] = lowerAscii(s[0]);
  return s;
}

// Opens, binds and listens. A failure's message names the step that failed
// and the address ("listen tcp 127.0.0.1:80: bind: permission denied").
Status listen(asio::io_context& ioc, tcp::acceptor& acc, std::string_view address) {
  const auto failed = [&](std::string_view step, const error_code& ec) {
    return Status::internal("listen tcp " + std::string(address) + ": " + std::string(step) + ": " +
                            lowercase(ec.message()));
  };
  const auto hp = splitListenAddress(address);
  if (!hp)
    return Status::invalidArgument("listen tcp: address " + std::string(address) + ": " +
                                   hp.message());

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  tcp::resolver r(ioc);
  if (hp->host.empty()) {
    // Every interface: dual-stack where the system has IPv6, else IPv4.
    const auto results = r.resolve("0.0.0.0", hp->port, tcp::resolver::passive, ec);
    if (ec || results.empty())
      return Status::invalidArgument("listen tcp: lookup port " + hp->port + ": " +
                                     lowercase(ec.message()));
    const unsigned short port = results.begin()->endpoint().port();
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    const auto results = r.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
    if (ec || results.empty())
      return Status::invalidArgument("listen tcp: lookup " + hp->host + ": " +
                                     lowercase(ec.message()));
    for (const auto& e : results)
      if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
    if (candidates.empty()) candidates.push_back(results.begin()->endpoint());
  }

  for (const auto& ep : candidates) {
    acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (ec) continue;  // no IPv6 here: the IPv4 candidate follows
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified())
      acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (ec) return failed("bind", ec);
    acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen", ec);
    return Status();
  }
  return failed("socket", ec);
}

// The I/O threads: one io_context each, with its own asynchronous console
// client, so that a connection's handlers and its console requests always
// run on one thread and need no locks. Kept busy by a work guard until
// serving stops. Destroying it ends every connection still open; the
// threads must have been joined by then.
class IoThreads {
 public:
  // m, when given, has counts for n threads; thread i counts into its own.
  IoThreads(unsigned n, Metrics* m, const std::string& base) {
    for (unsigned i = 0; i < n; ++i) {
      open_.push_back(std::make_unique<ThreadConnections>());
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      guards_.push_back(asio::make_work_guard(*contexts_.back()));
      consoles_.push_back(std::make_unique<AsyncClient>(*contexts_.back(), base));
      metrics_.push_back(m ? &m->thread(i) : nullptr);
      consoles_.back()->measure(metrics_.back());
    }
  }

  // What a connection on context c dispatches with.
  IoThread io(asio::io_context& c, asio::thread_pool* rendering) {
    size_t i = 0;
    while (contexts_[i].get() != &c) ++i;
    return {c, *consoles_[i], rendering, metrics_[i]};
  }

  asio::io_context& firstContext() { return *contexts_.front(); }
  std::vector<asio::io_context*> contexts() const {
    std::vector<asio::io_context*> out;
    for (const auto& c : contexts_) out.push_back(c.get());
    return out;
  }
  asio::io_context& nextOne() { return *contexts_[nextId_++ % contexts_.size()]; }

  // The open connections of context c's thread.
  ThreadConnections& open(asio::io_context& c) {
    size_t i = 0;
    while (contexts_[i].get() != &c) ++i;
    return *open_[i];
  }

  // Runs f on every I/O thread for each connection open there.
  template <class F>
  void forEachConnection(F f) {
    for (size_t i = 0; i < contexts_.size(); ++i)
      asio::post(*contexts_[i], [open = open_[i].get(), f] {
        std::vector<std::shared_ptr<HttpConnection>> all;
        for (HttpConnection* p : open->open)
          if (auto sp = p->weak_from_this().lock()) all.push_back(std::move(sp));
        for (auto& p : all) f(*p);
      });
  }

  // Runs every context on a thread of its own, until stop().
  void startThreads() {
    for (auto& c : contexts_) threads_.emplace_back([c = c.get()] { c->run(); });
  }

  void stop() {
    for (auto& c : contexts_) c->stop();
  }

  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // Declared first, so that the connections that end with their contexts
  // can still leave it.
  std::vector<std::unique_ptr<ThreadConnections>> open_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::unique_ptr<AsyncClient>> consoles_;
  std::vector<ThreadMetrics*> metrics_;
  size_t nextId_ = 0;  // only the accepting thread touches it
  std::vector<std::thread> threads_;
};

// Accepts connections until accepting fails for good, handing them to the
// I/O threads in turn. Running out of file descriptors or memory is waited
// out, as it usually passes.
class Listener {
 public:
  Listener(IoThreads& threads, tcp::acceptor& acc, Service& u)
      : threads_(threads), acc_(acc), u_(u), pause_(threads.firstContext()) {}

  void accept() {
    asio::io_context& c = threads_.nextOne();
    acc_.async_accept(c, [this, &c](error_code ec, tcp::socket s) {
      if (ec) return afterError(ec);
      pause_.succeeded();
      error_code ig;
      s.set_option(tcp::no_delay(true), ig);
      const int lowat = kUnsentLimit;
      ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
      // Connections may not take the descriptors that requests in flight
      // need for the console: past their share the oldest idle one goes.
      if (u_.connections.load(std::memory_order_relaxed) >= u_.maxConnections)
        closeOldestIdle(u_, 1);
      const auto ep = s.remote_endpoint(ig);
      if (!ig) {
        auto p = std::make_shared<HttpConnection>(std::move(s), u_, threads_.io(c, &u_.rendering),
                                                  threads_.open(c), endpointText(ep));
        asio::post(p->executor(), [p] { p->start(); });
      }
      accept();
    });
  }

  // Stops accepting: a new connection is refused. On the accepting thread.
  void close() {
    error_code ig;
    acc_.close(ig);
  }

 private:
  void afterError(error_code ec) {
    // The listener was closed for a stop. A connection it took just before
    // has been handed on by now: its accept completed ahead of this failure.
    if (u_.stopping.load()) return u_.acceptingDone();
    // Out of descriptors: idle connections make room for the new client, and
    // accepting is tried again at once.
    if ((ec == asio::error::no_descriptors || ec.value() == ENFILE) && closeOldestIdle(u_, 4) > 0)
      pause_.succeeded();
    if (pause_.waitOut(ec, [this] { accept(); })) return;
    u_.fail("accept tcp: " + lowercase(ec.message()));
  }

  IoThreads& threads_;
  tcp::acceptor& acc_;
  Service& u_;
  ListenPause pause_;
};

// What the descriptors allow.
struct DescriptorBudget {
  int64_t limit;   // the soft limit after raising it
  int64_t inFlight;  // requests in flight, two descriptors each
  int64_t connections;  // connections, past which idle ones are closed
};

// Descriptors kept for everything but connections and console requests:
// the listeners, the I/O threads' event descriptors, Redis, standard streams.
constexpr int64_t kReservedDescriptors = 64;

// Raises the soft descriptor limit to the hard one and splits it: each
// request in flight takes two (the agent's connection and its console
// request), and connections may take the rest.
DescriptorBudget raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = lim.rlim_max = 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  const int64_t n = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (1u << 30)
                        ? int64_t{1} << 30
                        : static_cast<int64_t>(lim.rlim_cur);
  const int64_t usable = std::max<int64_t>(2, n - std::min(kReservedDescriptors, n / 4));
  const int64_t inFlight = std::clamp<int64_t>(usable / 2, 1, kMaxInFlight);
  return {n, inFlight, usable - inFlight};
}

// A whole number from min to max, or nullopt.
std::optional<int64_t> wholeNumberIn(std::string_view v, int64_t min, int64_t max) {
  int64_t n = 0;
  if (v.empty() || v.size() > 12) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

}  // namespace

// What a running service holds. Members are declared in the order in which
// they may be destroyed last first: the contexts end every connection, which
// still counts into the metrics and leaves the service record.
struct HttpService::State {
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<Service> u;
  std::unique_ptr<IoThreads> threads;
  // On the first context; destroyed before it.
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<MetricsListener> metricsListener;

  std::chrono::seconds drainTime{25};
  int port = 0;
  // Guarded by u->endMu.
  std::optional<Clock::time_point> stopAt;
  bool stopNow = false;
  bool ending = false;  // wait() is releasing everything, or has
  bool waited = false;  // wait() has returned
  StopReport report;

  // The Redis counter goes while the contexts still exist (no thread runs
  // them: start() failed, or wait() has joined the threads).
  ~State() {
    if (u) u->endpoint.redis.reset();
  }
};

namespace {

// How long connections may take to end after the drain time: a time-out
// answer is written and its client closes.
constexpr auto kPastDrain = std::chrono::seconds(3);

}  // namespace

HttpService::HttpService(std::unique_ptr<State> s) : s_(std::move(s)) {}

StatusOr<std::unique_ptr<HttpService>> HttpService::start(const HttpSettings& settings) {
  // Boost and the standard library report a thread or a socket they cannot
  // make by throwing; it ends here as the start's failure.
  try {
    auto st = std::make_unique<State>();
    st->drainTime = settings.drainTime;
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    if (!settings.metrics.empty()) {
      auto r = Metrics::create(n, nazwyNarzedzi(settings.tools.withToken));
      if (!r) return r.status();
      st->metrics = std::move(*r);
    }
    st->u.reset(new Service{uslugaHTTP{settings.tools, settings.demoToken, nowyLicznik(30)}, settings.trusted,
                           settings.idleTimeout, settings.maxUnwritten, settings.maxConnections,
                           settings.requestTime});
    st->threads = std::make_unique<IoThreads>(n, st->metrics.get(), settings.baza);
    Service& u = *st->u;
    IoThreads& threads = *st->threads;
    u.endpoint.traffic = std::make_shared<HttpTraffic>(settings.maxInFlight);
    st->acceptor = std::make_unique<tcp::acceptor>(threads.firstContext());
    // Nothing runs yet when listening fails.
    if (Status s = listen(threads.firstContext(), *st->acceptor, settings.address); !s.ok()) return s;
    if (st->metrics) {
      tcp::acceptor accM(threads.firstContext());
      if (Status s = listen(threads.firstContext(), accM, settings.metrics); !s.ok()) return s;
      st->metricsListener = serveMetrics(threads.firstContext(), accM.release(), *st->metrics);
    }
    if (settings.redis)
      u.endpoint.redis = std::make_shared<RedisCounter>(*settings.redis, 30, threads.contexts(),
                                                        u.endpoint.limit, RedisCounter::Options{});
    if (settings.descriptorLimit > 0)
      writeStderrLine("tarvok-mcp: descriptor limit " + std::to_string(settings.descriptorLimit) +
                      " allows " + std::to_string(settings.maxInFlight) + " requests in flight\n");
    // What was bound decides, not how the address was written: a name such
    // as localhost is loopback too.
    error_code ig;
    const tcp::endpoint bound = st->acceptor->local_endpoint(ig);
    u.endpoint.loopbackOnly = bound.address().is_loopback();
    st->port = bound.port();
    st->listener = std::make_unique<Listener>(threads, *st->acceptor, u);
    st->listener->accept();
    threads.startThreads();
    return std::unique_ptr<HttpService>(new HttpService(std::move(st)));
  } catch (const std::exception& e) {
    return Status::internal(e.what());
  }
}

HttpService::~HttpService() {
  bool waited;
  {
    std::lock_guard<std::mutex> l(s_->u->endMu);
    waited = s_->waited;
  }
  if (waited) return;
  stopNow();
  wait();
}

int HttpService::port() const { return s_->port; }

int64_t HttpService::inFlight() const { return s_->u->endpoint.traffic->inFlight(); }

void HttpService::shutdown() {
  Service& u = *s_->u;
  // Under the lock, so that wait() does not release the threads meanwhile;
  // posting runs nothing here.
  std::lock_guard<std::mutex> l(u.endMu);
  if (s_->stopAt || s_->ending) return;
  s_->stopAt = Clock::now();
  u.stopping.store(true);
  // The listener closes first, so that no new connection is taken while
  // the open ones are told.
  asio::post(s_->threads->firstContext(), [n = s_->listener.get()] { n->close(); });
  s_->threads->forEachConnection([](HttpConnection& p) { p.onStop(); });
  u.ended.notify_all();
}

void HttpService::stopNow() {
  {
    std::lock_guard<std::mutex> l(s_->u->endMu);
    s_->stopNow = true;
  }
  s_->u->ended.notify_all();
}

Status HttpService::wait() {
  State& s = *s_;
  Service& u = *s.u;
  std::unique_lock<std::mutex> l(u.endMu);
  const auto drained = [&] {
    return s.stopNow || (u.acceptingEnded && u.connections.load() == 0);
  };
  u.ended.wait(l, [&] { return s.stopNow || s.stopAt || !u.failure.empty(); });
  if (u.failure.empty() && !s.stopNow) {
    const Clock::time_point drainEnd = *s.stopAt + s.drainTime;
    if (!u.ended.wait_until(l, drainEnd, drained)) {
      s.threads->forEachConnection([&u](HttpConnection& p) {
        if (p.onDrainTimeUp()) u.cutShort.fetch_add(1, std::memory_order_relaxed);
      });
      u.ended.wait_until(l, drainEnd + kPastDrain, drained);
    }
    s.report.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *s.stopAt);
  }
  const std::string failure = u.failure;
  s.ending = true;
  l.unlock();

  // Serving ends; what is still open is dropped. Nothing may post to the
  // contexts once their threads are gone but the render pool, which is
  // joined before the contexts go.
  s.threads->stop();
  s.threads->join();
  u.rendering.stop();
  u.rendering.join();
  // While the contexts exist and no thread runs them.
  s.listener.reset();
  s.acceptor.reset();
  s.metricsListener.reset();
  u.endpoint.redis.reset();
  s.threads.reset();  // ends every connection and console request left

  l.lock();
  s.report.drained = u.drained.load();
  s.report.cutShort = u.cutShort.load();
  s.waited = true;
  if (failure.empty()) return Status();
  return Status::internal(failure);
}

HttpService::StopReport HttpService::report() const {
  std::lock_guard<std::mutex> l(s_->u->endMu);
  return s_->report;
}

int startHTTP(std::string_view address, std::string_view console, ToolCatalogue tools) {
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(trimSpace(v ? v : ""));
  };
  HttpSettings u;
  u.tools = std::move(tools);
  u.address = address;
  u.baza = console;
  u.demoToken = env("TARVOK_DEMO_TOKEN");
  u.metrics = env("TARVOK_METRICS_ADDR");
  StatusOr<TrustedNetworks> networks = readNetworks(env("TARVOK_TRUSTED_PROXIES"));
  if (!networks) {
    writeStderrLine("tarvok-mcp: TARVOK_TRUSTED_PROXIES: " + networks.message() + "\n");
    return 2;
  }
  u.trusted = std::move(*networks);
  // A whole-number setting: its value, the fallback when unset, or what is
  // wanted when it is set to anything else.
  const auto whole = [&env](const char* name, int64_t lo, int64_t hi, const char* unit,
                            int64_t fallback) -> StatusOr<int64_t> {
    const std::string v = env(name);
    if (v.empty()) return fallback;
    if (const auto n = wholeNumberIn(v, lo, hi)) return *n;
    return Status::invalidArgument(std::string("tarvok-mcp: ") + name + ": want whole " + unit +
                                   " from " + std::to_string(lo) + " to " + std::to_string(hi));
  };
  const auto unusable = [](const Status& s) {
    writeStderrLine(s.message() + "\n");
    return 2;
  };
  const auto idle = whole("TARVOK_IDLE_SECONDS", 1, 86400, "seconds", u.idleTimeout.count());
  if (!idle) return unusable(idle.status());
  u.idleTimeout = std::chrono::seconds(*idle);
  const auto buffer = whole("TARVOK_ANSWER_BUFFER_MB", 1, 1048576, "MiB", u.maxUnwritten >> 20);
  if (!buffer) return unusable(buffer.status());
  u.maxUnwritten = *buffer << 20;
  if (const std::string url = env("TARVOK_REDIS_URL"); !url.empty()) {
    StatusOr<RedisAddress> redis = readRedisAddress(url);
    if (!redis) {
      writeStderrLine("tarvok-mcp: TARVOK_REDIS_URL " + redis.message() + "\n");
      return 2;
    }
    u.redis = std::move(*redis);
  }
  const auto drain = whole("TARVOK_DRAIN_SECONDS", 0, 3600, "seconds", u.drainTime.count());
  if (!drain) return unusable(drain.status());
  u.drainTime = std::chrono::seconds(*drain);

  std::string line = "tarvok-mcp ";
  line.append(wersja).append(": HTTP na ").append(address).append(", konsola ").append(console);
  line.append(", konto demo: ").append(u.demoToken.empty() ? "false" : "true").append("\n");
  writeStderrLine(line);

  const DescriptorBudget budget = raiseFileLimit();
  u.maxInFlight = budget.inFlight;
  u.maxConnections = budget.connections;
  u.descriptorLimit = budget.limit;

  // From here SIGTERM and SIGINT ask for a stop; one that comes while the
  // service starts waits in the set. The set's handler only wakes its own
  // thread, which does the rest outside signal context.
  asio::io_context signalContext(1);
  asio::signal_set signals(signalContext, SIGTERM, SIGINT);
  auto started = HttpService::start(u);
  if (!started) {
    writeStderrLine("tarvok-mcp: " + started.message() + "\n");
    return 1;
  }
  HttpService& service = **started;
  int seen = 0;
  std::function<void(const error_code&, int)> onSignal = [&](const error_code& ec, int number) {
    if (ec) return;  // serving has ended
    if (++seen == 1) {
      service.shutdown();
      signals.async_wait(onSignal);
      return;
    }
    // The operator insists. As the first process of a container the
    // default action of a signal would be ignored, so the process exits.
    writeStderrLine("tarvok-mcp: second signal: ending at once; requests in flight: " +
                    std::to_string(service.inFlight()) + "\n");
    std::_Exit(128 + number);
  };
  signals.async_wait(onSignal);
  std::thread signalThread([&signalContext] { signalContext.run(); });
  const Status ended = service.wait();
  asio::post(signalContext, [&signals] { signals.cancel(); });
  signalThread.join();
  if (!ended.ok()) {
    writeStderrLine("tarvok-mcp: " + ended.message() + "\n");
    return 1;
  }
  const HttpService::StopReport r = service.report();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", static_cast<double>(r.took.count()) / 1000);
  writeStderrLine("tarvok-mcp: stopped; requests drained: " + std::to_string(r.drained) +
                  ", of them timed out: " + std::to_string(r.cutShort) + "; drain took " + took + " s\n");
  return 0;
}

}  // namespace tarvok
