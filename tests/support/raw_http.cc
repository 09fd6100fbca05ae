// SPDX-License-Identifier: Apache-2.0
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tarvok::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Folds only A to Z, whatever the locale, and leaves other bytes as they are. HttpConn::read
// stores header names in this form, and hasHeader compares in it.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Lowers the stored name but not lowerName, so the caller must pass lower case: "Host" as
// lowerName never matches. Folding the stored side lets it serve both parsed responses and request
// headers spelled in any case.
bool hasHeader(const Headers& h, std::string_view lowerName) {
  for (const auto& [n, v] : h)
    if (lower(n) == lowerName) return true;
  return false;
}

// Strips spaces and tabs only. The result is a view into the caller's bytes, so it has to be
// copied before that buffer changes.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool HttpResponse::has(std::string_view lowerName) const { return hasHeader(headers, lowerName); }

std::string HttpResponse::header(std::string_view lowerName) const {
  // Compares names without folding them, which works because read() lowered them. When a header is
  // repeated, the first one received wins; the others stay reachable through headers.
  for (const auto& [n, v] : headers)
    if (n == lowerName) return v;
  return "";
}

std::string requestBytes(std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // Each default is added only when the caller gave no such header, so a test can send its own
  // Host or a Content-Length that disagrees with the body.
  if (!hasHeader(headers, "host")) out.append("Host: 127.0.0.1\r\n");
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  // A POST with an empty body still gets "Content-Length: 0", while a GET with an empty body gets
  // no length at all. A given Transfer-Encoding also suppresses the length, and the body is then
  // sent exactly as passed, so the caller does the chunking.
  if (!hasHeader(headers, "content-length") && !hasHeader(headers, "transfer-encoding") &&
      (!body.empty() || method == "POST"))
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

// The caller owns the returned descriptor. SOCK_CLOEXEC keeps it out of programs the tests start,
// which would otherwise hold the connection open after it is closed here.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// A socket listening on 127.0.0.1:port (0: a free one), or -1; *bound gets
// the port. A port named may have just been given up and still hold
// connections in TIME_WAIT, which SO_REUSEADDR lets it be taken over.
int listenOn(int port, int backlog, int* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // With port 0 the kernel picks an unused port, so the option is needed only for a named one.
  if (port != 0) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname overwrites the address with the one really bound, which is how the port chosen for
  // 0 becomes known. *bound is left untouched on failure.
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int listenLoopback(int backlog, int* port) { return listenOn(0, backlog, port); }

int listenLoopbackAt(int port, int backlog) {
  int bound = 0;
  return listenOn(port, backlog, &bound);
}

RawService::RawService(std::function<void(int fd)> serve) {
  // The listener and port_ are set before the thread starts, since the thread reads fd_ and a
  // caller may use url() as soon as the constructor returns.
  fd_ = listenLoopback(8, &port_);
  thread_ = std::thread([this, serve = std::move(serve)] {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;  // the destructor shut the listener down
      serve(c);
      ::close(c);
    }
  });
}

RawService::~RawService() {
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown makes the blocked accept fail, which ends the loop. The descriptor is closed only
  // after the join, so its number cannot be reused while the thread might still accept on it. A
  // serve call in progress has to return before the join does.
  thread_.join();
  ::close(fd_);
}

std::string RawService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string readRequestHead(int fd) {
  std::string got;
  char buf[4096];
  // Searches all the bytes gathered so far, so a blank line split between two reads is still
  // found. Body bytes that came along with the head are part of the result.
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

HttpConn::HttpConn(int port) {
  ::signal(SIGPIPE, SIG_IGN);
  fd_ = connectLoopback(port);
  if (fd_ < 0) return;
  // Without TCP_NODELAY a request sent in small pieces could have its later pieces held back until
  // the earlier ones are acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConn::~HttpConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConn::send(std::string_view bytes) {
  // The kernel may take only part of the bytes, so the loop drops what was accepted and goes on
  // with the rest. False may therefore mean that some of the bytes went out.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpConn::endSending() { return ::shutdown(fd_, SHUT_WR) == 0; }

// Appends at most one chunk to buf_. A timeout returns false with eof_ still unset, while end of
// stream or a receive error sets eof_ for good; read() and closedByPeer() depend on that
// difference.
bool HttpConn::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd_, POLLIN, 0};
  // A deadline already passed becomes a poll of 0 ms, which still picks up data that is waiting; a
  // negative value would wait forever.
  const int r = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
  if (r <= 0) return false;
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpConn::read(std::chrono::milliseconds timeout, bool keepInterim) {
  // One deadline covers the whole call, including skipped interim responses and the body, so a
  // slow trickle of bytes does not extend it.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return std::nullopt;
    HttpResponse r;
    std::string_view head(buf_.data(), end);
    const size_t sp = head.find(' ');
    if (sp == head.npos) return std::nullopt;
    // For "HTTP/1.1 200 OK" the three characters after the first space give 200.
    r.status = std::atoi(std::string(head.substr(sp + 1, 3)).c_str());
    size_t pos = head.find("\r\n");
    // pos stands on the line break before the next header, hence the +2. The last header has no
    // break after it within head, so next is npos and the line runs to the end.
    while (pos != head.npos) {
      const size_t next = head.find("\r\n", pos + 2);
      const std::string_view line =
          head.substr(pos + 2, next == head.npos ? head.npos : next - pos - 2);
      const size_t colon = line.find(':');
      if (colon != line.npos)
        r.headers.emplace_back(lower(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
      pos = next;
    }
    // head points into buf_, so the erase must come after the headers have been copied out.
    buf_.erase(0, end + 4);
    // An interim response has no body, so what follows it in buf_ is the start of the next
    // response.
    if (r.status / 100 == 1) {
      if (keepInterim) return r;
      continue;
    }
    if (r.has("content-length")) {
      const size_t n = std::strtoull(r.header("content-length").c_str(), nullptr, 10);
      while (buf_.size() < n)
        if (!fill(deadline)) return std::nullopt;
      r.body = buf_.substr(0, n);
      // Bytes beyond the stated length belong to a following pipelined response and stay in buf_
      // for the next read().
      buf_.erase(0, n);
    } else if (r.status != 204 && r.status != 304) {
      // Without a length the body ends when the connection does. If the deadline stops the loop
      // first, the body may be incomplete and nothing is returned.
      while (fill(deadline)) {
      }
      if (!eof_) return std::nullopt;
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }
}

bool HttpConn::closedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Clearing after each chunk as well keeps a server that sends a lot from filling memory.
  buf_.clear();
  while (fill(deadline)) buf_.clear();
  return eof_;
}

std::optional<HttpResponse> HttpConn::exchange(std::string_view method, std::string_view target,
                                               const Headers& headers, std::string_view body) {
  if (!send(requestBytes(method, target, headers, body))) return std::nullopt;
  return read();
}

std::optional<HttpResponse> fetch(int port, std::string_view method, std::string_view target,
                                  const Headers& headers, std::string_view body) {
  HttpConn c(port);
  if (!c.ok()) return std::nullopt;
  return c.exchange(method, target, headers, body);
}

}  // namespace tarvok::testing
