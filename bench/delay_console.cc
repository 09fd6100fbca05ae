// SPDX-License-Identifier: Apache-2.0
// A console stand-in for bench/http_async_bench.sh that holds every answer
// for a fixed delay, so that the server under test has thousands of console
// requests waiting at once. Prints its URL on standard output (then a line
// with the size of its answer's body) and runs until it gets SIGTERM or
// SIGINT; then it prints to standard error how many requests it answered and
// how many it held at most at one time.
//
//   delay_console [--delay-ms N] [--slow-queries N]
//     --delay-ms N       hold each answer N ms after its request (default 0:
//                        answer at once)
//     --slow-queries N   answer with N slow-query fingerprints instead of a
//                        one-site sites list, whatever the path
//
// One thread and one epoll loop for every connection, keep-alive: a stand-in
// with a thread per connection would itself run out of threads long before
// the server under test showed how it copes with 10,000 waiting calls. The
// delay is the same for every request, so the timer queue is a FIFO: requests
// fall due in the order they arrived.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "sample_answers.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string reply;  // the whole HTTP answer, built once at start

// One connection. Its slot in the table is reused for a later connection on
// the same descriptor; the generation tells a timer of the old one from the
// new one.
struct Conn {
  bool open = false;
  uint64_t gen = 0;
  std::string in;      // bytes read and not yet taken as whole requests
  size_t owed = 0;     // answers that fell due and are not fully written
  size_t sent = 0;     // bytes of the first owed answer already written
  bool wantWrite = false;
};

struct Due {
  Clock::time_point at;
  int fd;
  uint64_t gen;
};

std::vector<Conn> conns;
std::deque<Due> queue;
int ep = -1;
uint64_t answered = 0;
size_t held = 0, maxHeld = 0;
volatile std::sig_atomic_t stopping = 0;

void closeConn(int fd) {
  Conn& c = conns[static_cast<size_t>(fd)];
  c.open = false;
  c.in.clear();
  c.in.shrink_to_fit();
  c.owed = c.sent = 0;
  c.wantWrite = false;
  ::close(fd);
}

void setWrite(int fd, bool on) {
  Conn& c = conns[static_cast<size_t>(fd)];
  if (c.wantWrite == on) return;
  c.wantWrite = on;
  epoll_event e{};
  e.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  e.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
}

// Writes what is owed until the socket is full; false when the peer is gone.
bool flush(int fd) {
  Conn& c = conns[static_cast<size_t>(fd)];
  while (c.owed > 0) {
    const ssize_t n = ::send(fd, reply.data() + c.sent, reply.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        setWrite(fd, true);
        return true;
      }
      if (errno == EINTR) continue;
      return false;
    }
    c.sent += static_cast<size_t>(n);
    if (c.sent == reply.size()) {
      c.sent = 0;
      --c.owed;
      ++answered;
    }
  }
  setWrite(fd, false);
  return true;
}

size_t contentLength(std::string_view head) {
  // Header names are case-insensitive; the server's client sends its own
  // spelling, so look for both common ones rather than fold the whole head.
  for (std::string_view name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
    const size_t p = head.find(name);
    if (p != std::string_view::npos) return std::strtoull(head.data() + p + name.size(), nullptr, 10);
  }
  return 0;
}

// Takes every whole request out of the buffer and queues its answer.
void takeRequests(int fd, Clock::duration delay) {
  Conn& c = conns[static_cast<size_t>(fd)];
  size_t pos = 0;
  while (true) {
    const size_t end = c.in.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    const size_t body = contentLength(std::string_view(c.in).substr(pos, end - pos));
    if (c.in.size() < end + 4 + body) break;
    pos = end + 4 + body;
    if (delay == Clock::duration::zero()) {
      ++c.owed;
    } else {
      queue.push_back({Clock::now() + delay, fd, c.gen});
      maxHeld = std::max(maxHeld, ++held);
    }
  }
  c.in.erase(0, pos);
}

void raiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string body = kSites;
  long delayMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--delay-ms" && i + 1 < argc) {
      delayMs = std::atol(argv[++i]);
    } else if (a == "--slow-queries" && i + 1 < argc) {
      body = slowQueries(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: delay_console [--delay-ms N] [--slow-queries N]\n");
      return 2;
    }
  }
  const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(delayMs));
  reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;

  raiseFileLimit();
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopping = 1; };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(lfd, 65535) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("delay_console");
    return 1;
  }
  ep = ::epoll_create1(0);
  epoll_event le{};
  le.events = EPOLLIN;
  le.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &le);

  std::printf("http://127.0.0.1:%d\nbody %zu bytes\n", ntohs(a.sin_port), body.size());
  std::fflush(stdout);

  std::vector<epoll_event> events(1024);
  std::vector<char> chunk(65536);
  while (!stopping) {
    int timeout = -1;
    if (!queue.empty()) {
      const auto left = queue.front().at - Clock::now();
      // Round up: waking a little late is harmless, waking early spins.
      timeout = left <= Clock::duration::zero()
                    ? 0
                    : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      std::perror("epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      if (fd == lfd) {
        while (true) {
          const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
          if (cfd < 0) break;  // EAGAIN, or out of descriptors: try again on the next event
          int one = 1;
          ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (conns.size() <= static_cast<size_t>(cfd)) conns.resize(static_cast<size_t>(cfd) + 1);
          Conn& c = conns[static_cast<size_t>(cfd)];
          c.open = true;
          ++c.gen;
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = cfd;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &e);
        }
        continue;
      }
      Conn& c = conns[static_cast<size_t>(fd)];
      const uint32_t ev = events[static_cast<size_t>(i)].events;
      bool alive = true;
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        while (true) {
          const ssize_t r = ::recv(fd, chunk.data(), chunk.size(), 0);
          if (r > 0) {
            c.in.append(chunk.data(), static_cast<size_t>(r));
            continue;
          }
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (r < 0 && errno == EINTR) continue;
          alive = false;  // closed by the peer, or an error
          break;
        }
        if (alive) takeRequests(fd, delay);
      }
      if (alive && c.owed > 0) alive = flush(fd);
      if (!alive) closeConn(fd);
    }
    const auto now = Clock::now();
    while (!queue.empty() && queue.front().at <= now) {
      const Due d = queue.front();
      queue.pop_front();
      --held;
      Conn& c = conns[static_cast<size_t>(d.fd)];
      if (!c.open || c.gen != d.gen) continue;  // that connection is gone
      ++c.owed;
      if (!c.wantWrite && !flush(d.fd)) closeConn(d.fd);
    }
  }
  std::fprintf(stderr, "delay_console: answered %llu, held at most %zu at once\n",
               static_cast<unsigned long long>(answered), maxHeld);
  return 0;
}
