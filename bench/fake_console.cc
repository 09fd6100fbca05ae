// SPDX-License-Identifier: Apache-2.0
// A console stand-in for bench/http_bench.sh and bench/run: answers every
// request at once, on a loopback port, keeping connections alive. Prints its
// URL on standard output (then a line with the size of its answer's body)
// and runs until it is killed.
//
//   fake_console                   a one-site sites list, whatever the path
//   fake_console --slow-queries N  a slow-queries answer of N fingerprints
//                                  (about 300 bytes each), whatever the path
//
// One thread per connection and each answer in a single write with
// TCP_NODELAY: the server under test keeps one console connection per worker
// thread, so there are few of them, and any delay here would be measured as
// the server's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sample_answers.h"

namespace {

std::string reply;  // the whole HTTP answer, built once at start

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Requests carry no body (GET), so each ends at its empty line.
void serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char chunk[8192];
  while (true) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    buf.erase(0, end + 4);
    if (!sendAll(fd, reply)) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string body = kSites;
  if (argc == 3 && std::string(argv[1]) == "--slow-queries") {
    body = slowQueries(std::atoi(argv[2]));
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: fake_console [--slow-queries N]\n");
    return 2;
  }
  reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;

  std::signal(SIGPIPE, SIG_IGN);
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(lfd, SOMAXCONN) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("fake_console");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\nbody %zu bytes\n", ntohs(a.sin_port), body.size());
  std::fflush(stdout);
  while (true) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}
