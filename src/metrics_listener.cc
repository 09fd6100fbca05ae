// SPDX-License-Identifier: Apache-2.0
#include "metrics_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "log.h"
#include "metrics.h"

namespace tarvok {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long a scraper's connection may sit idle between scrapes, and how long
// a request or an answer may take.
constexpr auto kBezczynnosc = std::chrono::seconds(120);
constexpr auto kZapis = std::chrono::seconds(30);

// One scraper's connection: requests one after another, each answered in full.
class Zbieracz : public std::enable_shared_from_this<Zbieracz> {
 public:
  // Keeps a reference to m, which must outlive the connection.
  Zbieracz(tcp::socket s, const metryki& m) : s_(std::move(s)), m_(m) {}

  // The object must already be held by a shared_ptr, as in akceptuj. Each pending operation's
  // handler holds another one, which keeps the connection alive until no operation is left.
  void czytaj() {
    // A parser reads a single message, so each request gets a new one. buf_ is kept across
    // requests, as it may already hold the start of the next.
    parser_.emplace();
    parser_->body_limit(4096);
    // One deadline covers both the wait for a request and its reading.
    s_.expires_after(kBezczynnosc);
    bhttp::async_read(s_, buf_, *parser_,
                      [self = shared_from_this()](error_code ec, size_t) { self->odpowiedz(ec); });
  }

 private:
  void odpowiedz(error_code ec) {
    // A closed connection, a timeout, a malformed request and a body over 4096 bytes all end here,
    // closed without an answer.
    if (ec) return zamknij();
    const auto& req = parser_->get();
    const std::string_view cel = req.target();
    // The query is cut off, so "/metrics?x=1" matches too; without a '?', find gives npos and
    // substr keeps the whole target.
    const std::string_view sciezka = cel.substr(0, cel.find('?'));
    // Clears the headers and body left from the previous answer on this connection.
    res_ = {};
    res_.version(req.version());
    res_.keep_alive(req.keep_alive());
    if (req.method() == bhttp::verb::get && sciezka == "/metrics") {
      res_.result(bhttp::status::ok);
      res_.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      res_.body() = m_.zbierz();
    } else {
      res_.result(bhttp::status::not_found);
      res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res_.body() = "404 page not found\n";
    }
    // Sets the Content-Length from the body, so it must come after the body is filled in.
    res_.prepare_payload();
    s_.expires_after(kZapis);
    // async_write reads res_ until its handler runs, which is why the answer is a member and not a
    // local.
    bhttp::async_write(s_, res_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) return self->zamknij();
      self->czytaj();
    });
  }

  void zamknij() {
    error_code ig;
    s_.socket().shutdown(tcp::socket::shutdown_both, ig);
    s_.close();
  }

  beast::tcp_stream s_;
  const metryki& m_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
};

// Accepts scrapers' connections until it is destroyed.
class NasluchMetryk : public MetricsListener {
 public:
  NasluchMetryk(asio::io_context& ioc, tcp::acceptor acc, const metryki& m)
      : acc_(std::move(acc)), m_(m), przerwa_(ioc) {}

  void akceptuj() {
    acc_.async_accept([this](error_code ec, tcp::socket s) {
      if (ec) return poBledzie(ec);
      przerwa_.udane();
      // Nothing here keeps the connection; its own pending read does. The next accept is started
      // right after, without waiting for the scraper.
      std::make_shared<Zbieracz>(std::move(s), m_)->czytaj();
      akceptuj();
    });
  }

 private:
  void poBledzie(error_code ec) {
    if (przerwa_.przeczekaj(ec, [this] { akceptuj(); })) return;
    writeStderrLine("tarvok-mcp: metrics: accept tcp: " + ec.message() + "\n");
  }

  tcp::acceptor acc_;
  const metryki& m_;
  przerwaNasluchu przerwa_;
};

}  // namespace

std::unique_ptr<MetricsListener> serwujMetryki(asio::io_context& ioc, int gniazdo, const metryki& m) {
  sockaddr_storage adres{};
  socklen_t dlugosc = sizeof adres;
  ::getsockname(gniazdo, reinterpret_cast<sockaddr*>(&adres), &dlugosc);
  error_code ec;
  tcp::acceptor acc(ioc);
  acc.assign(adres.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), gniazdo, ec);
  // The acceptor has not taken the descriptor when assign fails, so it is closed here. After
  // success the acceptor owns it; either way the caller must not close gniazdo.
  if (ec) {
    ::close(gniazdo);
    writeStderrLine("tarvok-mcp: metrics: " + ec.message() + "\n");
    return nullptr;
  }
  auto n = std::make_unique<NasluchMetryk>(ioc, std::move(acc), m);
  n->akceptuj();
  return n;
}

}  // namespace tarvok
