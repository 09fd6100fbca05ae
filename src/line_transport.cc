// SPDX-License-Identifier: Apache-2.0
#include "line_transport.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "message_plan.h"

namespace tarvok {
namespace {

// Serves newline-delimited messages from a file descriptor. run() cuts lines out of one growing
// buffer, handle() passes a decoded request to odpowiedz(), and send() writes the answer to out
// when there is one. A line is carried through to its flushed answer before the next is cut, so
// answers leave in the order of their requests.
constexpr size_t kInitialBuffer = 65536;
constexpr size_t kMaxBuffer = 8 * 1024 * 1024;  // a line plus its "\n" must fit

}  // namespace

server::server() = default;
server::~server() = default;

// The line's one message runs through the plan with the blocking client: a
// tool call's request is made there and then.
std::optional<rpcResponse> server::odpowiedz(rpcRequest r) {
  const auto now = [] { return MessagePlan::Clock::now(); };
  MessagePlan plan(PlanSettings{tools, demo, std::nullopt, 1});
  plan.add(std::move(r), now());
  if (std::optional<ConsoleWork> w = plan.next(now())) {
    StatusOr<std::string> got = console ? console->zapytaj(w->request)
                                        : Status::internal("internal error: no service to ask");
    // A body comes back only when there is something to render; otherwise the answer is already
    // left to nextFinished().
    if (auto body = plan.consoleEnded(w->index, std::move(got), now()))
      plan.rendered(w->index, render(plan.toolPlan(w->index), *body), now());
  }
  std::optional<MessageOutcome> o = plan.nextFinished();
  return o ? std::move(o->answer) : std::nullopt;
}

void server::handle(rpcRequest r) {
  if (auto response = odpowiedz(std::move(r))) send(*response);
}

void server::send(const rpcResponse& r) {
  if (!out) return;
  const std::string line = encodeResponse(r);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void server::run(int fd) {
  std::string buf(kInitialBuffer, '\0');
  // The unfinished line is [start, end), and [start, scanned) is known to hold no newline, so a
  // long line is not searched again after each read.
  size_t start = 0, end = 0, scanned = 0;
  const auto serve = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (auto request = decodeRequest(line)) handle(std::move(*request));
  };
  for (;;) {
    const void* nl = std::memchr(buf.data() + scanned, '\n', end - scanned);
    if (nl) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      serve(std::string_view(buf.data() + start, at - start));
      start = scanned = at + 1;
      continue;
    }
    scanned = end;
    // With start 10 and end 15, five bytes move to the front and end becomes 5.
    if (start > 0) {  // keep the unfinished line at the front
      buf.replace(0, end - start, buf, start, end - start);
      end -= start;
      scanned = end;
      start = 0;
    }
    // The line now begins at 0, so a full buffer means this one line fills it.
    if (end == buf.size()) {
      if (buf.size() >= kMaxBuffer) return;  // the line does not fit
      buf.resize(std::min(buf.size() * 2, kMaxBuffer));
    }
    const ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a newline is still served, also after a failed read.
      if (end > start) serve(std::string_view(buf.data() + start, end - start));
      return;
    }
    end += static_cast<size_t>(n);
  }
}

}  // namespace tarvok
