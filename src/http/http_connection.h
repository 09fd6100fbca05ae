// SPDX-License-Identifier: Apache-2.0
// One connection of HTTP mode, from its first byte to its close.
//
// A connection is always in exactly one State; enter() is the one place
// that changes it, checks that the change is one the table allows and sets
// the state's deadline (deadline.h). Every completion of an operation (a
// read, a write, the timer, the endpoint's verdict) belongs to the state
// that started it, through the deadline's guard: one that comes after the
// state was left is stale and does nothing. The endpoint's answer belongs
// to the request, and is taken while it is dispatched or its time is up.
// The endpoint's completions are posted, never called in place, so a state
// is entered before any completion it waits for can run.
//
// The deadlines (see enter()): the header within 10 s of the request's
// first byte, the body within requestTime (30 s) of it, the dispatch within
// kDispatchDeadline (55 s) of the end of the header, the answer written
// within 60 s of it, and the next request within idleTimeout (120 s). One
// timer serves them all.
//
// The parts a connection is made of, each in a module of its own: the
// deadline, the client watch while a request is dispatched
// (client_watch.h), the answer's bytes held in the answer budget
// (answer_budget.h), and its place on the idle list; the service's life
// (service_life.h) says whether it is kept alive after an answer.
//
// Every call into a connection, and every handler of it, runs on its I/O
// thread; only the idle list (idle_connections.h) and the counts and life of
// HttpShared (http_shared.h) are touched by other threads. Nothing here throws.
#ifndef TARVOK_HTTP_CONNECTION_H_
#define TARVOK_HTTP_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/answer_budget.h"
#include "http/client_watch.h"
#include "http/http_endpoint.h"
#include "http/http_shared.h"
#include "http/idle_connections.h"
#include "http/service_life.h"
#include "net/deadline.h"
#include "net/net_address.h"

namespace tarvok {

// The most of an answer the kernel holds unsent for one connection
// (TCP_NOTSENT_LOWAT, set by the listener); past it the write waits for the
// client to read.
inline constexpr int kUnsentLimit = 128 * 1024;

class HttpConnection;

// The open connections of one I/O thread, for a stop to reach; only that
// thread touches it.
struct ThreadConnections {
  std::unordered_set<HttpConnection*> open;
};

// One connection. Made by the listener, started on its I/O thread.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(boost::asio::ip::tcp::socket socket, HttpShared& shared, IoThread io,
                 ThreadConnections& open, std::string remote);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Starts reading the first request.
  void start();
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

  // Closes the connection if it is still the idle one in the given slot:
  // taken off the list for a new client while it had not yet moved on.
  void closeIfIdle(uint64_t slot);

  // The service stops: a connection without a complete request (idle, or
  // still reading one) closes; one whose request is being answered is
  // closed after its answer.
  void onStop();

  // The drain time is up: a request still dispatched gets the time-out
  // answer now, and a request still being read is dropped with its
  // connection. True when a time-out answer was given.
  bool onDrainTimeUp();

  // While a request's header or body is being read, and has been for at
  // least kSlowAfter: how fast it arrives, in bytes a second. nullopt for a
  // connection that is not reading a request, or not for long enough to
  // tell.
  std::optional<double> readingRate(std::chrono::steady_clock::time_point now) const;
  // Closes a connection still reading a request, to make room for others.
  void closeWhileReading();

 private:
  using Clock = std::chrono::steady_clock;
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  // Where the connection is. The transitions (enter()):
  //   accepted    -> header
  //   header      -> verdict, body, dispatching, answering
  //   verdict     -> body, dispatching, answering
  //   body        -> dispatching
  //   dispatching -> timeUp, answering
  //   timeUp      -> answering
  //   answering   -> header (a pipelined request), idle, closing
  //   idle        -> header
  //   closing     -> closed
  // and every state but closed -> closed.
  enum class State {
    accepted,     // made, not yet started
    header,       // reading a request's header
    verdict,      // the header is read; step one's verdict waits for the demo count
    body,         // reading the body (after a 100 Continue when asked for)
    dispatching,  // the endpoint answers the request; the client is watched
    timeUp,       // the dispatch time is up; the endpoint's answer comes next
    answering,    // writing the answer
    idle,         // kept alive, waiting for the next request; on the idle list
    closing,      // the answer is out and sending shut; the client's rest is read and dropped
    closed,
  };
  static bool allowed(State from, State to);

  // Why the connection ends after the answer being written; none keeps it
  // alive.
  enum class Ending {
    none,
    clientAsked,       // Connection: close, or HTTP/1.0 without keep-alive
    bodyUnread,        // answered before the body was read: it would be taken for a request
    framing,           // HTTP/1.0 with Transfer-Encoding: framed otherwise by whoever passed it on
    pipelineOverflow,  // more was sent behind the request than is kept
    refused,           // a request that could not be read (400, 431)
    stopping,          // the service stops
  };
  Ending ending() const;

  void enter(State next);
  void setDeadline(Clock::time_point t);
  void onDeadline();

  void waitForRequest();
  void readHeader();
  void afterHeader(boost::system::error_code ec);
  void rejectHeader(boost::system::error_code ec);
  void readAfterHeader();
  void readBody();
  void onBodyRead(boost::system::error_code ec);
  void dispatch(StatusOr<std::string> body);
  void cutShort();
  void onClientGone();
  void onAnswer(HttpAnswer answer);
  void holdAnswer(HttpAnswer& answer);
  void sendAnswer(HttpAnswer answer);
  void sendRaw(std::string_view text, int status);
  void afterWrite(boost::system::error_code ec);
  void finishClose();
  void evict();
  void close();
  void resetConnection();
  int unsentBytes();

  boost::asio::ip::tcp::socket socket_;
  Deadline deadline_;  // the current state's, and the guard of its completions
  State state_ = State::accepted;
  Ending ending_ = Ending::none;

  boost::beast::flat_buffer buf_;
  ClientWatch watch_;  // while a request is dispatched
  std::optional<Parser> parser_;
  boost::beast::http::response<boost::beast::http::string_body> response_;
  HeldAnswer held_;    // the answer being written, in the answer budget
  IdlePlace idle_;     // while idle
  Clock::time_point start_;      // the request's first byte
  Clock::time_point headerEnd_;  // the end of its header (or of what could be read of it)
  Clock::time_point idleUntil_;  // while idle: when the connection closes for idleness
  HttpRequest request_;
  Access access_;
  std::shared_ptr<PendingRequest> pending_;  // the request being dispatched

  HttpShared& shared_;
  IoThread io_;
  ThreadConnections& open_;
  const std::string remote_;
};

// Closes up to most of the oldest idle connections, each on its own thread;
// returns how many were taken off the list.
int closeOldestIdle(HttpShared& shared, int most);

// A request arriving slower than this, over at least kSlowAfter, holds its
// descriptor without making use of it: when descriptors run short such
// connections are closed, slowest first, after the idle ones.
inline constexpr double kSlowRate = 1024;  // bytes a second
inline constexpr auto kSlowAfter = std::chrono::milliseconds(500);

// Closes up to most of the connections of one I/O thread that read a
// request slower than kSlowRate, slowest first; returns how many. On that
// thread.
int closeSlowestReaders(ThreadConnections& open, int most);

}  // namespace tarvok

#endif  // TARVOK_HTTP_CONNECTION_H_
