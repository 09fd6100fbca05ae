// SPDX-License-Identifier: Apache-2.0
// A plain HTTP/1.1 client over a raw loopback socket, for tests that must
// control every byte sent (partial headers, exact body sizes, pipelining,
// idle keep-alive connections) and see every header received.
#ifndef TARVOK_TEST_RAW_HTTP_H_
#define TARVOK_TEST_RAW_HTTP_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvok::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  Headers headers;  // names lower-cased, in arrival order
  std::string body;

  bool has(std::string_view lowerName) const;
  std::string header(std::string_view lowerName) const;  // "" when absent
};

// The bytes of one request: Host and, when body is non-empty or the method
// is POST, Content-Length are added unless given in headers.
std::string requestBytes(std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body);

// A TCP socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port);

// A TCP socket listening on 127.0.0.1 on a free port, or -1; *port gets the port.
int listenLoopback(int backlog, int* port);

// A TCP socket listening on 127.0.0.1:port, or -1: a port another server
// has just given up, taken over.
int listenLoopbackAt(int port, int backlog);

class HttpConn {
 public:
  explicit HttpConn(int port);  // connects to 127.0.0.1:port; ok() tells whether it did
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Ends sending and only sending (a half close): the server reads the end
  // of the stream, and its answer can still come.
  bool endSending();
  // One response (a 100 Continue is skipped unless keepInterim); nullopt when
  // the connection ended or nothing complete arrived in time.
  std::optional<HttpResponse> read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                   bool keepInterim = false);
  // True when the server closed the connection (EOF or reset) within timeout;
  // whatever arrives before that is dropped.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::optional<HttpResponse> exchange(std::string_view method, std::string_view target,
                                       const Headers& headers = {}, std::string_view body = "");

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false on EOF, error or timeout
  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

// A service on a raw loopback socket, for tests of a client that must
// control every byte the service sends (a reply cut short, a connection
// closed without a word). Each connection it accepts is handed to serve, one
// at a time on the service's thread, and closed when serve returns; the
// destructor stops accepting and waits for the thread.
class RawService {
 public:
  explicit RawService(std::function<void(int fd)> serve);
  ~RawService();
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads from fd until a request's header block has ended, or the peer
// stopped sending; returns what it read.
std::string readRequestHead(int fd);

// One request on a connection of its own.
std::optional<HttpResponse> fetch(int port, std::string_view method, std::string_view target,
                                  const Headers& headers = {}, std::string_view body = "");

}  // namespace tarvok::testing

#endif  // TARVOK_TEST_RAW_HTTP_H_
