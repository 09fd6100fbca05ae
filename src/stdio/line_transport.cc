// SPDX-License-Identifier: Apache-2.0
#include "stdio/line_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "console/client_async.h"
#include "console/console.h"
#include "mcp/message_plan.h"
#include "mcp/methods.h"

namespace tarvok {
namespace {

namespace asio = boost::asio;

constexpr size_t kInitialBuffer = 65536;
constexpr size_t kMaxBuffer = 8 * 1024 * 1024;  // a line plus its "\n" must fit

MessagePlan::Clock::time_point now() { return MessagePlan::Clock::now(); }

// Reads lines from a descriptor on an io_context without ever waiting in a
// read: a descriptor the reactor can watch (a pipe, a terminal, a socket) is
// made non-blocking for the time of the run (its flags are put back after)
// and read by the reactor; any other (a file, /dev/null) is read at once,
// as its reads do not wait. Each line goes to line(), without its "\n" and
// a "\r" before it; line() returns false to pause the reading until
// resume(). ended() runs once, after the last line: at the end of the input,
// a failed read, or a line longer than the maximum (which is not delivered).
//
// The reactor's own reads cost one system call a line when lines come one
// at a time: after a read that did not fill the buffer it waits for the
// descriptor instead of trying again, and its wait needs no re-arming.
class LineReader {
 public:
  using Line = std::function<bool(std::string_view)>;

  LineReader(asio::io_context& ioc, int fd, Line line, std::function<void()> ended)
      : ioc_(ioc), fd_(fd), sd_(ioc), line_(std::move(line)), ended_(std::move(ended)),
        buf_(kInitialBuffer, '\0') {
    boost::system::error_code ec;
    sd_.assign(fd_, ec);
    if (!ec) {
      flags_ = ::fcntl(fd_, F_GETFL);
      if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
  }

  ~LineReader() {
    if (sd_.is_open()) sd_.release();
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  void start() { pump(); }

  void resume() {
    if (!paused_) return;
    paused_ = false;
    asio::post(ioc_, [this] { pump(); });
  }

 private:
  // Hands over the lines in the buffer, reading more when none is whole,
  // until the reading pauses, waits for the descriptor or ends.
  void pump() {
    while (!paused_ && !done_ && !reading_) {
      if (cutLine()) continue;
      if (eof_) {
        if (end_ > start_) deliver(std::string_view(buf_.data() + start_, end_ - start_));
        start_ = end_;
        return finish();
      }
      if (!makeRoom()) return finish();  // the line does not fit
      if (sd_.is_open()) return readByReactor();
      const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      received(n > 0 ? static_cast<size_t>(n) : 0);
    }
  }

  void readByReactor() {
    reading_ = true;
    sd_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                        [this](const boost::system::error_code& ec, size_t n) {
                          if (ec == asio::error::operation_aborted) return;
                          reading_ = false;
                          received(ec ? 0 : n);
                          pump();
                        });
  }

  // Takes n bytes read into the buffer; none is the end of the input (or a
  // read that failed, which ends it as well).
  void received(size_t n) {
    if (n == 0) eof_ = true;
    end_ += n;
  }

  // Delivers the next whole line in the buffer; false when there is none.
  bool cutLine() {
    const void* nl = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_);
    if (nl == nullptr) {
      scanned_ = end_;
      return false;
    }
    const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
    const std::string_view line(buf_.data() + start_, at - start_);
    start_ = scanned_ = at + 1;
    deliver(line);
    return true;
  }

  void deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && !line_(line)) paused_ = true;
  }

  // Keeps the unfinished line at the front and grows the buffer when it is
  // full; false when the line would pass the maximum.
  bool makeRoom() {
    if (start_ > 0) {
      buf_.replace(0, end_ - start_, buf_, start_, end_ - start_);
      end_ -= start_;
      scanned_ = end_;
      start_ = 0;
    }
    if (end_ < buf_.size()) return true;
    if (buf_.size() >= kMaxBuffer) return false;
    buf_.resize(std::min(buf_.size() * 2, kMaxBuffer));
    return true;
  }

  void finish() {
    done_ = true;
    if (sd_.is_open()) sd_.release();
    ended_();
  }

  asio::io_context& ioc_;
  const int fd_;
  asio::posix::stream_descriptor sd_;  // not open: the descriptor is read at once
  Line line_;
  std::function<void()> ended_;
  int flags_ = -1;  // the descriptor's, to put back
  std::string buf_;
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool paused_ = false, eof_ = false, done_ = false;
  bool reading_ = false;  // a read by the reactor is in flight into buf_
};

// The driver of one peer's messages: it adds what is read to the plan,
// sends the console requests the plan hands out, renders their answers on
// this thread, and hands the answers on in order.
class StdioDriver {
 public:
  using Deliver = std::function<void(rpcResponse)>;

  // console posts its completions to ioc.
  StdioDriver(const server& s, asio::io_context& ioc, Console& console, Deliver deliver)
      : s_(s),
        ioc_(ioc),
        console_(console),
        deliver_(std::move(deliver)),
        plan_(PlanSettings{s.tools, s.demo, std::nullopt, kMaxStdioInFlight}) {}

  // A message read; false when it is held until there is room, and nothing
  // more is to be read until then. A cancellation is never held: it may be
  // what makes room.
  bool take(rpcRequest r) {
    if (methodOf(r.Method) == Method::notificationsCancelled) {
      if (std::optional<size_t> i = plan_.cancel(r.Params)) cancelTransfer(*i);
      advance();
      return true;
    }
    if (plan_.live() >= kMaxStdioInFlight) {
      held_ = std::move(r);
      return false;
    }
    plan_.add(std::move(r), now());
    advance();
    return true;
  }

  // Takes the held message when there is room for it; true when nothing is
  // held any more.
  bool makeRoom() {
    if (held_ && plan_.live() < kMaxStdioInFlight) {
      plan_.add(std::move(*held_), now());
      held_.reset();
      advance();
    }
    return !held_;
  }

  bool idle() const { return plan_.unfinished() == 0 && !held_; }

  // Runs after every console completion.
  std::function<void()> progressed;

 private:
  void advance() {
    while (std::optional<ConsoleWork> w = plan_.next(now())) send(*w);
    while (std::optional<MessageOutcome> o = plan_.nextFinished())
      if (o->response) deliver_(std::move(*o->response));
  }

  void send(const ConsoleWork& w) {
    const size_t i = w.index;
    StatusOr<std::string> token = s_.token ? s_.token() : std::string();
    if (!token) {
      // The request cannot go out: it ends with why, later, as the console's
      // completions do (the plan ignores it if the message is cancelled
      // meanwhile).
      asio::post(ioc_, [this, i, failed = token.status()] { ended(i, failed); });
      return;
    }
    transfers_[i] = console_.send(w.request, *token,
                                  [this, i](StatusOr<std::string> r) { ended(i, std::move(r)); });
  }

  void ended(size_t i, StatusOr<std::string> w) {
    transfers_.erase(i);
    if (std::optional<std::string> body = plan_.consoleEnded(i, std::move(w), now()))
      plan_.rendered(i, render(plan_.toolPlan(i), *body), now());
    advance();
    if (progressed) progressed();
  }

  void cancelTransfer(size_t i) {
    const auto it = transfers_.find(i);
    if (it == transfers_.end()) return;
    console_.cancel(it->second);
    transfers_.erase(it);
  }

  const server& s_;
  asio::io_context& ioc_;
  Console& console_;
  Deliver deliver_;
  MessagePlan plan_;
  std::optional<rpcRequest> held_;  // read while the peer had no room
  std::unordered_map<size_t, uint64_t> transfers_;  // console requests in flight, by message
};

}  // namespace

void server::send(const rpcResponse& r) {
  if (!out) return;
  const std::string line = encodeResponse(r);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// The input's end stops the loop once every message read is answered; the
// client's idle connections and timers would otherwise keep it running.
void server::run(int fd) {
  asio::io_context ioc(1);
  AsyncClient client(ioc, base);
  StdioDriver driver(*this, ioc, client, [this](rpcResponse a) { send(a); });
  bool inputEnded = false;
  const auto stopWhenDone = [&] {
    if (inputEnded && driver.idle()) ioc.stop();
  };
  LineReader reader(
      ioc, fd,
      [&driver](std::string_view line) {
        StatusOr<rpcRequest> request = decodeRequest(line);
        // A line that is no message has no id to be answered by: skipped.
        return !request.ok() || driver.take(std::move(*request));
      },
      [&] {
        inputEnded = true;
        stopWhenDone();
      });
  driver.progressed = [&] {
    if (driver.makeRoom()) reader.resume();
    stopWhenDone();
  };
  reader.start();
  if (!ioc.stopped()) ioc.run();
}

}  // namespace tarvok
