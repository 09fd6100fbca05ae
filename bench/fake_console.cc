// A console stand-in for bench/http_bench.sh: answers every request at once
// with a one-site sites list, on a loopback port, keeping connections alive.
// Prints its URL on standard output and runs until it is killed.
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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

const std::string kBody =
    R"({"sites":[{"site":{"id":"s-1","host":"shop.example","app":"woocommerce"},)"
    R"("server_name":"web-1","last_seen_at":"2025-01-01T00:00:00Z",)"
    R"("stats":{"requests":1200,"p95_ms":340.5,"avg_ms":120,"error_rate":0.01,"db_share":0.4}}]})";

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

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
    if (!sendAll(fd, kAnswer)) break;
  }
  ::close(fd);
}

}  // namespace

int main() {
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
  std::printf("http://127.0.0.1:%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  while (true) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd >= 0) std::thread(serve, fd).detach();
  }
}
