// SPDX-License-Identifier: Apache-2.0
// One HTTP connection on Boost.Beast and Asio, as one explicit state.
//
// While a request is dispatched the connection watches its client
// (client_watch.h), so that a client that hangs up has its console requests
// cancelled at once.
//
// Answers that a client does not read are bounded twice: the kernel takes at
// most kUnsentLimit bytes of a connection's answer beyond what is on the way,
// and no new request is read from a connection until its answer is taken;
// the bytes still held here for every connection count against a limit for
// the process, past which a large answer is replaced by a 503. A connection
// whose answer is not taken within its write deadline is reset, which frees
// its buffers at once.
#include "http/http_connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.h"
#include "http/http_request.h"
#include "http/metrics.h"
#include "base/utf8.h"

namespace tarvok {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kHeaders = std::chrono::seconds(10);
constexpr auto kAnswer = std::chrono::seconds(60);
static_assert(kDispatchDeadline < kAnswer, "an answer cut short by time must still go out");
// How long a closing connection keeps reading what the client still sends,
// so that the close does not reset the answer before the client reads it.
constexpr auto kClosing = std::chrono::seconds(2);
// What a client may send while its request is dispatched (pipelined
// requests) and still be served after the answer; anything more is dropped
// and the connection ends after the answer.
constexpr size_t kPipelinedLimit = 64 * 1024;

const std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
const std::string_view kTooManyHeaders =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
const std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Why a body read ended with ec, for a client that can still read the
// answer. Only the request's deadline cancels a read in this state
// (onDeadline).
Status bodyReadFailure(error_code ec) {
  if (ec == asio::error::operation_aborted) return Status::timedOut("request body too slow");
  if (ec == bhttp::error::body_limit) return Status::tooLarge("request body too large");
  // The client ended its sending before the body's end.
  if (ec == bhttp::error::partial_message || ec == bhttp::error::end_of_stream)
    return Status::reset("request body cut short");
  // A broken chunk.
  return Status::invalidArgument("request body: " + ec.message());
}

// The client reset the connection: nobody reads an answer.
bool clientReset(error_code ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

// ---- closing connections when descriptors run short ------------------------

int closeOldestIdle(HttpShared& shared, int most) {
  int n = 0;
  while (n < most) {
    auto oldest = shared.idle.takeOldest();
    if (!oldest) break;
    auto connection = oldest->second.lock();
    if (!connection) continue;
    // Only the task holds the connection, so that it ends on its own thread.
    auto ex = connection->executor();
    asio::post(ex, [connection = std::move(connection), slot = oldest->first] {
      connection->closeIfIdle(slot);
    });
    ++n;
  }
  return n;
}

int closeSlowestReaders(ThreadConnections& open, int most) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<double, std::shared_ptr<HttpConnection>>> slow;
  for (HttpConnection* connection : open.open) {
    const std::optional<double> rate = connection->readingRate(now);
    if (!rate || *rate >= kSlowRate) continue;
    if (auto held = connection->weak_from_this().lock()) slow.emplace_back(*rate, std::move(held));
  }
  const size_t n = std::min(slow.size(), static_cast<size_t>(std::max(most, 0)));
  std::partial_sort(slow.begin(), slow.begin() + static_cast<std::ptrdiff_t>(n), slow.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < n; ++i) slow[i].second->closeWhileReading();
  return static_cast<int>(n);
}

// ---- the connection's life -------------------------------------------------

HttpConnection::HttpConnection(tcp::socket socket, HttpShared& shared, IoThread io,
                               ThreadConnections& open, std::string remote)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor(), [this] { onDeadline(); }),
      watch_(socket_, buf_, kPipelinedLimit),
      shared_(shared),
      io_(io),
      open_(open),
      remote_(std::move(remote)) {
  shared_.connections.fetch_add(1, std::memory_order_relaxed);
  if (io_.metrics) io_.metrics->connections(1);
}

HttpConnection::~HttpConnection() {
  // Before the service may learn that its last connection has gone.
  held_.release();
  idle_.leave();
  open_.open.erase(this);
  if (io_.metrics) io_.metrics->connections(-1);
  shared_.connectionGone();
}

void HttpConnection::start() {
  open_.open.insert(this);
  readHeader();
  if (!shared_.life.serving()) onStop();
}

void HttpConnection::closeIfIdle(uint64_t slot) {
  if (state_ == State::idle && idle_.lost(slot)) close();
}

// No request has been accepted from a connection still reading one (or
// waiting for the demo count before its body), so the stop owes it no
// answer; keeping it would hold the stop until its client finished sending,
// or until the drain time.
void HttpConnection::onStop() {
  switch (state_) {
    case State::header:
    case State::verdict:
    case State::body:
    case State::idle:
      return close();
    default:
      return;
  }
}

bool HttpConnection::onDrainTimeUp() {
  switch (state_) {
    case State::dispatching:
      if (!pending_) return false;
      cutShort();
      return true;
    case State::header:
    case State::verdict:
    case State::body:
    case State::idle:
      close();
      return false;
    default:
      return false;
  }
}

// What has arrived of the request: the header's bytes wait whole in buf_
// until it is complete; the body's are parsed into it as they come.
std::optional<double> HttpConnection::readingRate(Clock::time_point now) const {
  Clock::time_point since;
  double bytes = static_cast<double>(buf_.size());
  if (state_ == State::header) {
    since = start_;
  } else if (state_ == State::body) {
    since = headerEnd_;
    bytes += static_cast<double>(parser_->get().body().size());
  } else {
    return std::nullopt;
  }
  const auto reading = now - since;
  if (reading < kSlowAfter) return std::nullopt;
  return bytes / std::chrono::duration<double>(reading).count();
}

void HttpConnection::closeWhileReading() {
  if (state_ == State::header || state_ == State::body) close();
}

// ---- states, transitions and deadlines -------------------------------------

bool HttpConnection::allowed(State from, State to) {
  if (to == State::closed) return from != State::closed;
  switch (from) {
    case State::accepted:
      return to == State::header;
    case State::header:
      return to == State::verdict || to == State::body || to == State::dispatching ||
             to == State::answering;
    case State::verdict:
      return to == State::body || to == State::dispatching || to == State::answering;
    case State::body:
      return to == State::dispatching;
    case State::dispatching:
      return to == State::timeUp || to == State::answering;
    case State::timeUp:
      return to == State::answering;
    case State::answering:
      return to == State::header || to == State::idle || to == State::closing;
    case State::idle:
      return to == State::header;
    case State::closing:
    case State::closed:
      return false;
  }
  return false;
}

// Sets the state and the deadline it brings. A transition the table does
// not allow is a fault here; the connection then ends rather than go on in
// a state it cannot be in.
void HttpConnection::enter(State next) {
  if (!allowed(state_, next)) {
    if (state_ == State::closed) return;
    next = State::closed;
  }
  if (state_ == State::idle) idle_.leave();
  if (state_ == State::dispatching) watch_.stop();
  state_ = next;
  deadline_.newEpoch();
  const Clock::time_point now = Clock::now();
  switch (next) {
    case State::accepted:
      return;
    case State::header:
      start_ = now;
      ending_ = Ending::none;
      return setDeadline(start_ + kHeaders);
    case State::verdict:  // the header's deadline still holds
      return setDeadline(start_ + kHeaders);
    case State::body:
      return setDeadline(start_ + shared_.requestTime);
    case State::dispatching:
      return setDeadline(headerEnd_ + kDispatchDeadline);
    case State::timeUp:  // the answer comes next, and must be out by then anyway
    case State::answering:
      return setDeadline(headerEnd_ + kAnswer);
    case State::idle: {
      // Until the client has read the last answer, the answer's write
      // deadline applies too; whether it has is asked when that deadline
      // comes (onDeadline), not here on every answer.
      idleUntil_ = now + shared_.idleTimeout;
      setDeadline(std::min(headerEnd_ + kAnswer, idleUntil_));
      idle_.join(shared_.idle, weak_from_this());
      return;
    }
    case State::closing:
      return setDeadline(now + kClosing);
    case State::closed: {
      error_code ig;
      socket_.shutdown(tcp::socket::shutdown_both, ig);
      socket_.close(ig);
      deadline_.cancel();
      return;
    }
  }
}

// Deadlines mostly move later within a request, which leaves the timer as
// it is (deadline.h).
void HttpConnection::setDeadline(Clock::time_point t) { deadline_.set(t, shared_from_this()); }

// The current state's deadline has come.
void HttpConnection::onDeadline() {
  const Clock::time_point now = Clock::now();
  switch (state_) {
    case State::body: {
      // A body still arriving at the request's deadline: the pending read
      // ends as cancelled and the client gets its 408.
      error_code ig;
      socket_.cancel(ig);
      return;
    }
    case State::dispatching:
      // The answer, with what is done, comes back through onAnswer().
      if (pending_) return cutShort();
      return close();
    case State::idle:
      if (now < idleUntil_) {
        // The write deadline of the last answer has come while idle: the
        // client that has read it stays as long as any idle one.
        if (unsentBytes() > 0) return resetConnection();
        return setDeadline(idleUntil_);
      }
      [[fallthrough]];
    case State::answering:
      // An answer not taken in time, or left unread by an idle client, is
      // dropped with the connection at once rather than left to the kernel.
      if (unsentBytes() > 0) return resetConnection();
      return close();
    default:
      return close();
  }
}

// ---- reading a request -----------------------------------------------------

void HttpConnection::waitForRequest() {
  enter(State::idle);
  socket_.async_read_some(buf_.prepare(512),
                          deadline_.guard([self = shared_from_this()](error_code ec, size_t n) {
                            if (ec) return self->close();
                            self->buf_.commit(n);
                            self->readHeader();
                          }));
}

void HttpConnection::readHeader() {
  enter(State::header);
  parser_.emplace();
  // The body limit is checked after the token and the demo limit; until
  // then no size is refused.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  bhttp::async_read_header(
      socket_, buf_, *parser_,
      deadline_.guard([self = shared_from_this()](error_code ec, size_t) { self->afterHeader(ec); }));
}

void HttpConnection::afterHeader(error_code ec) {
  headerEnd_ = Clock::now();
  if (ec) return rejectHeader(ec);
  const auto& req = parser_->get();
  if (!framingIsSafe(req)) return sendRaw(kBadRequest, 400);
  if (req.version() < 11 && req.find(bhttp::field::transfer_encoding) != req.end())
    ending_ = Ending::framing;
  request_ = adaptRequest(parser_->get(), shared_.trusted, remote_);
  access_ = {};
  // The verdict may come later (the demo count waits on Redis), as a
  // completion of this state.
  enter(State::verdict);
  HeaderStep step = shared_.endpoint.afterHeaders(
      request_, access_, io_.ioc,
      deadline_.guard([self = shared_from_this()](HeaderStep later) {
        if (later.next == HeaderStep::Next::answer)
          return self->sendAnswer(std::move(later.answer));
        self->readAfterHeader();
      }));
  switch (step.next) {
    case HeaderStep::Next::answer:
      return sendAnswer(std::move(step.answer));
    case HeaderStep::Next::readBody:
      return readAfterHeader();
    case HeaderStep::Next::wait:
      return;
  }
}

void HttpConnection::rejectHeader(error_code ec) {
  if (ec == bhttp::error::header_limit) return sendRaw(kTooManyHeaders, 431);
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return sendRaw(kBadRequest, 400);
  close();  // timeout, reset or the client went away
}

// The request may go on: its body is read next.
void HttpConnection::readAfterHeader() {
  const auto length = parser_->content_length();
  if (length && *length > kMaxRequestBody) return dispatch(Status::tooLarge("request body too large"));
  parser_->body_limit(kMaxRequestBody);
  enter(State::body);
  if (parser_->is_done()) return dispatch(std::string());
  const auto& req = parser_->get();
  if (req.version() >= 11 &&
      beast::iequals(firstField(req, bhttp::field::expect), "100-continue")) {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      deadline_.guard([self = shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->onBodyRead(ec);
                        self->readBody();
                      }));
    return;
  }
  readBody();
}

void HttpConnection::readBody() {
  bhttp::async_read(
      socket_, buf_, *parser_,
      deadline_.guard([self = shared_from_this()](error_code ec, size_t) { self->onBodyRead(ec); }));
}

void HttpConnection::onBodyRead(error_code ec) {
  if (!ec) return dispatch(std::move(parser_->get().body()));
  if (clientReset(ec)) return close();
  dispatch(bodyReadFailure(ec));
}

// ---- dispatching -----------------------------------------------------------

// Hands the body, or why it could not be read, to the endpoint, whose answer
// comes later, once, on this thread.
void HttpConnection::dispatch(StatusOr<std::string> body) {
  enter(State::dispatching);
  pending_ = shared_.endpoint.dispatchBody(
      request_, access_, std::move(body), io_,
      [self = shared_from_this()](HttpAnswer answer) { self->onAnswer(std::move(answer)); });
  // The watch ends with the state (enter()).
  if (pending_) watch_.start([self = shared_from_this()] { self->onClientGone(); });
}

// The dispatch time is up (or the drain time): the endpoint cancels what is
// under way and its answer comes next.
void HttpConnection::cutShort() {
  enter(State::timeUp);
  auto pending = std::move(pending_);
  pending->deadlinePassed();
}

// The client hung up while its request was dispatched (the watch runs only
// then): its console requests are cancelled, and no answer is written.
void HttpConnection::onClientGone() {
  auto pending = std::move(pending_);
  pending->interrupt();
  close();
}

// ---- answering -------------------------------------------------------------

void HttpConnection::onAnswer(HttpAnswer answer) {
  if (state_ != State::dispatching && state_ != State::timeUp) {  // the client left
    shared_.endpoint.answers->give(answer.reserved);
    return;
  }
  pending_.reset();
  // What the client sent behind its request past kPipelinedLimit is lost.
  if (watch_.overflowed()) ending_ = Ending::pipelineOverflow;
  sendAnswer(std::move(answer));
}

// Why the connection ends after the answer being written, asked when it is
// sent and again when it is written: a stop may begin in between.
HttpConnection::Ending HttpConnection::ending() const {
  if (ending_ != Ending::none) return ending_;
  return shared_.life.serving() ? Ending::none : Ending::stopping;
}

// The answer waits here until the kernel takes it, counted in the answer
// budget: what was reserved for it becomes its size. One larger than its
// reservation that the budget cannot hold gives way to a 503.
void HttpConnection::holdAnswer(HttpAnswer& answer) {
  AnswerBudget& budget = *shared_.endpoint.answers;
  if (!held_.hold(budget, answer.reserved, static_cast<int64_t>(answer.body.size()))) {
    answer = busyAnswer(modernHeaders(request_.mcp));
    held_.hold(budget, 0, static_cast<int64_t>(answer.body.size()));  // small: always held
  }
  answer.reserved = 0;
}

void HttpConnection::sendAnswer(HttpAnswer answer) {
  holdAnswer(answer);
  if (io_.metrics)
    io_.metrics->countRequest(request_.path == "/zdrowie" ? Route::health : Route::mcp,
                              answer.status, answer.refusedBy, Clock::now() - start_);
  const auto& req = parser_->get();
  // An answer given before the body was read ends the connection: the
  // unread body would otherwise be taken for the next request.
  if (ending_ == Ending::none && !req.keep_alive()) ending_ = Ending::clientAsked;
  if (ending_ == Ending::none && !parser_->is_done()) ending_ = Ending::bodyUnread;
  shared_.life.answerGiven();
  response_ = {};
  response_.version(req.version());
  response_.result(static_cast<unsigned>(answer.status));
  for (auto& [name, value] : answer.headers) response_.set(name, value);
  response_.content_length(answer.body.size());
  if (req.method() != bhttp::verb::head) response_.body() = std::move(answer.body);
  response_.keep_alive(ending() == Ending::none);
  enter(State::answering);
  bhttp::async_write(
      socket_, response_,
      deadline_.guard([self = shared_from_this()](error_code ec, size_t) { self->afterWrite(ec); }));
}

void HttpConnection::sendRaw(std::string_view text, int status) {
  shared_.life.answerGiven();
  if (io_.metrics)
    io_.metrics->countRequest(Route::mcp, status, RefusalReason::none, Clock::now() - start_);
  ending_ = Ending::refused;
  enter(State::answering);
  asio::async_write(
      socket_, asio::buffer(text.data(), text.size()),
      deadline_.guard([self = shared_from_this()](error_code ec, size_t) { self->afterWrite(ec); }));
}

// A write that completes after the connection was closed finds its bytes
// given back by the connection's end.
void HttpConnection::afterWrite(error_code ec) {
  held_.release();
  if (ec) return close();
  response_ = {};
  if (ending() != Ending::none) return finishClose();
  parser_.reset();
  if (buf_.size() > 0) return readHeader();  // a pipelined request is waiting
  buf_.shrink_to_fit();                      // idle connections hold no buffer
  waitForRequest();
}

// ---- the end ---------------------------------------------------------------

// Ends the connection after an answer: stop sending, then read and drop what
// the client still sends until it closes or kClosing passes.
void HttpConnection::finishClose() {
  error_code ig;
  socket_.shutdown(tcp::socket::shutdown_send, ig);
  enter(State::closing);
  buf_.consume(buf_.size());
  evict();
}

void HttpConnection::evict() {
  socket_.async_read_some(buf_.prepare(4096),
                          deadline_.guard([self = shared_from_this()](error_code ec, size_t) {
                            if (ec) return self->close();
                            self->evict();
                          }));
}

void HttpConnection::close() {
  if (state_ != State::closed) enter(State::closed);
}

// Closes with a reset: what the kernel still holds for the client is
// dropped now instead of being retried for minutes after the close.
void HttpConnection::resetConnection() {
  error_code ig;
  socket_.set_option(asio::socket_base::linger(true, 0), ig);
  close();
}

// Bytes of answers the kernel holds that the client has not acknowledged.
int HttpConnection::unsentBytes() {
  int n = 0;
  if (state_ == State::closed || ::ioctl(socket_.native_handle(), SIOCOUTQ, &n) != 0) return 0;
  return n;
}

}  // namespace tarvok
