// SPDX-License-Identifier: Apache-2.0
#include "http/metrics_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "http/metrics.h"

namespace tarvok {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long a scraper's connection may sit idle between scrapes, and how long
// a request or an answer may take.
constexpr auto kIdle = std::chrono::seconds(120);
constexpr auto kWrite = std::chrono::seconds(30);

// One scraper's connection: requests one after another, each answered in full.
class Scrape : public std::enable_shared_from_this<Scrape> {
 public:
  Scrape(tcp::socket s, const Metrics& m) : s_(std::move(s)), m_(m) {}

  void readSome() {
    // A Beast parser reads one message only, so each request gets a fresh one. buf_ is kept, as it
    // may already hold the first bytes of the next request.
    parser_.emplace();
    // A scrape needs no body; one over 4096 bytes fails the read, and the connection closes
    // without an answer.
    parser_->body_limit(4096);
    s_.expires_after(kIdle);
    bhttp::async_read(s_, buf_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) { self->onWritten(ec); });
  }

 private:
  // Runs once a request is read whole or the read failed. The peer closing, the idle limit and a
  // malformed request all arrive as ec.
  void onWritten(error_code ec) {
    if (ec) return close();
    const auto& req = parser_->get();
    const std::string_view target = req.target();
    // Without a '?' find gives npos and substr keeps the whole target; "/metrics?x=1" becomes
    // "/metrics". Both views point into parser_, which stays until the next readSome.
    const std::string_view path = target.substr(0, target.find('?'));
    res_ = {};
    res_.version(req.version());
    res_.keep_alive(req.keep_alive());
    // HEAD is refused here too, as only GET passes.
    if (req.method() != bhttp::verb::get || path != "/metrics") {
      fill(bhttp::status::not_found, "text/plain; charset=utf-8", "404 page not found\n");
    } else if (StatusOr<std::string> counts = m_.collect(); counts.ok()) {
      fill(bhttp::status::ok, "text/plain; version=0.0.4; charset=utf-8", std::move(*counts));
    } else {
      // The scraper records a failed scrape, not every count gone to zero.
      fill(bhttp::status::internal_server_error, "text/plain; charset=utf-8",
           counts.message() + "\n");
    }
    // Sets the length header from the body, so it must follow fill; on a kept-alive connection the
    // scraper needs it to find the answer's end.
    res_.prepare_payload();
    // Replaces the longer idle limit that readSome set.
    s_.expires_after(kWrite);
    bhttp::async_write(s_, res_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return self->close();
      self->readSome();
    });
  }

  void fill(bhttp::status status, const char* type, std::string body) {
    res_.result(status);
    res_.set(bhttp::field::content_type, type);
    res_.body() = std::move(body);
  }

  void close() {
    // Ignored, since the peer may have gone already.
    error_code ig;
    s_.socket().shutdown(tcp::socket::shutdown_both, ig);
    s_.close();
  }

  beast::tcp_stream s_;
  const Metrics& m_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // A member, because async_write refers to it until its handler has run.
  bhttp::response<bhttp::string_body> res_;
};

// Accepts scrapers' connections until it is destroyed.
class MetricsServer : public MetricsListener {
 public:
  MetricsServer(asio::io_context& ioc, tcp::acceptor acc, const Metrics& m)
      : acc_(std::move(acc)), m_(m), pause_(ioc) {}

  void accept() {
    // The handler holds a bare this, unlike those of Scrape, so the server must still exist when
    // it runs.
    acc_.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return afterError(ec);
      pause_.succeeded();
      // From here the pending read's handler alone owns the Scrape; it goes when no operation
      // holds it.
      std::make_shared<Scrape>(std::move(s), m_)->readSome();
      accept();
    });
  }

 private:
  void afterError(error_code ec) {
    // accept is handed over as the way to resume. When waitOut declines, no further accept is
    // started.
    if (pause_.waitOut(ec, [this] { accept(); })) return;
    writeStderrLine("tarvok-mcp: metrics: accept tcp: " + ec.message() + "\n");
  }

  tcp::acceptor acc_;
  const Metrics& m_;
  ListenPause pause_;
};

}  // namespace

StatusOr<std::unique_ptr<MetricsListener>> serveMetrics(asio::io_context& ioc, int socket,
                                                        const Metrics& m) {
  // assign must be told the protocol, so the socket is asked for its family. Zeroed first: a
  // failed lookup leaves no IPv6 family and v4 is taken.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  error_code ec;
  tcp::acceptor acc(ioc);
  acc.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket, ec);
  // A failed assign leaves the descriptor with this function; after a successful one acc owns it.
  if (ec) {
    ::close(socket);
    return Status::internal("metrics: " + ec.message());
  }
  auto n = std::make_unique<MetricsServer>(ioc, std::move(acc), m);
  n->accept();
  return std::unique_ptr<MetricsListener>(std::move(n));
}

}  // namespace tarvok
