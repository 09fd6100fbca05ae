// SPDX-License-Identifier: Apache-2.0
#include "line_transport.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>

#include "console.h"
#include "exchange.h"

namespace tarvok {
namespace {

constexpr size_t kInitialBuffer = 65536;
constexpr size_t kMaxBuffer = 8 * 1024 * 1024;  // a line plus its "\n" must fit

}  // namespace

server::server() : loop_(std::make_unique<boost::asio::io_context>(1)) {}
server::~server() = default;

// The line's exchange runs on loop_ until it has answered: the console
// posts its outcome there, and the exchange answers in that handler (or
// posts its answer when no console was asked), so run() returns once the
// answer is in.
std::optional<rpcResponse> server::odpowiedz(rpcRequest r) {
  BlockingConsole blocking(*loop_, console);
  std::optional<rpcResponse> answer;
  std::vector<rpcRequest> one;
  one.push_back(std::move(r));
  ExchangeContext c{*loop_, blocking, tools, demo, std::nullopt, {}, nullptr, {}};
  Exchange::start(std::move(c), std::move(one), [&answer](ExchangeResult res) {
    if (!res.answers.empty()) answer = std::move(res.answers.front());
  });
  loop_->restart();
  loop_->run();
  return answer;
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
    if (start > 0) {  // keep the unfinished line at the front
      buf.replace(0, end - start, buf, start, end - start);
      end -= start;
      scanned = end;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= kMaxBuffer) return;  // the line does not fit
      buf.resize(std::min(buf.size() * 2, kMaxBuffer));
    }
    const ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (end > start) serve(std::string_view(buf.data() + start, end - start));
      return;
    }
    end += static_cast<size_t>(n);
  }
}

}  // namespace tarvok
