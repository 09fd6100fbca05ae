// SPDX-License-Identifier: Apache-2.0
// Listening in HTTP mode, on Asio.
#include "http/http_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "base/ascii.h"
#include "console/transfer.h"
#include "net/net_address.h"

namespace tarvok {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Descriptors kept for everything but connections and console requests:
// the listeners, the I/O threads' event descriptors, Redis, standard streams.
constexpr int64_t kReservedDescriptors = 64;

// A system message as the tail of ours: "Address already in use" reads
// "address already in use" after a colon.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = lowerAscii(s[0]);
  return s;
}

}  // namespace

Status listenOn(asio::io_context& ioc, tcp::acceptor& acceptor, std::string_view address) {
  const auto failed = [&](std::string_view step, const error_code& ec) {
    return Status::internal("listen tcp " + std::string(address) + ": " + std::string(step) +
                            ": " + lowerFirst(ec.message()));
  };
  const auto hp = splitListenAddress(address);
  if (!hp)
    return Status::invalidArgument("listen tcp: address " + std::string(address) + ": " +
                                   hp.message());

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  tcp::resolver resolver(ioc);
  if (hp->host.empty()) {
    // Every interface: dual-stack where the system has IPv6, else IPv4.
    const auto results = resolver.resolve("0.0.0.0", hp->port, tcp::resolver::passive, ec);
    if (ec || results.empty())
      return Status::invalidArgument("listen tcp: lookup port " + hp->port + ": " +
                                     lowerFirst(ec.message()));
    const unsigned short port = results.begin()->endpoint().port();
    candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
  } else {
    const auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
    if (ec || results.empty())
      return Status::invalidArgument("listen tcp: lookup " + hp->host + ": " +
                                     lowerFirst(ec.message()));
    for (const auto& e : results)
      if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
    if (candidates.empty()) candidates.push_back(results.begin()->endpoint());
  }

  for (const auto& ep : candidates) {
    acceptor.close(ec);
    acceptor.open(ep.protocol(), ec);
    if (ec) continue;  // no IPv6 here: the IPv4 candidate follows
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && ep.address().is_unspecified())
      acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (ec) return failed("bind", ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failed("listen", ec);
    return Status();
  }
  return failed("socket", ec);
}

// ---- HttpListener ----------------------------------------------------------

void HttpListener::accept() {
  asio::io_context& c = threads_.nextOne();
  acceptor_.async_accept(c, [this, &c](error_code ec, tcp::socket s) {
    if (ec) return afterError(ec);
    pause_.succeeded();
    error_code ig;
    s.set_option(tcp::no_delay(true), ig);
    const int lowat = kUnsentLimit;
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
    // Connections may not take the descriptors that requests in flight
    // need for the console: past their share the oldest idle one goes, or
    // else the slowest one still sending a request on this thread.
    if (shared_.connections.load(std::memory_order_relaxed) >= shared_.maxConnections &&
        closeOldestIdle(shared_, 1) == 0)
      closeSlowReaders(c, 1);
    const auto ep = s.remote_endpoint(ig);
    if (!ig) {
      auto connection = std::make_shared<HttpConnection>(
          std::move(s), shared_, threads_.io(c, &shared_.rendering), threads_.open(c),
          peerText(ep.address(), ep.port()));
      // Only the task holds the connection, so that it ends on its own
      // thread: one closed at once by start() (a stop under way) must not
      // leave its thread's set of open connections from this one.
      auto ex = connection->executor();
      asio::post(ex, [connection = std::move(connection)] { connection->start(); });
    }
    accept();
  });
}

void HttpListener::closeSlowReaders(asio::io_context& c, int most) {
  ThreadConnections& open = threads_.open(c);
  asio::post(c, [&open, most] { closeSlowestReaders(open, most); });
}

void HttpListener::close() {
  error_code ig;
  acceptor_.close(ig);
}

void HttpListener::afterError(error_code ec) {
  // The listener was closed for a stop. A connection it took just before
  // has been handed on by now: its accept completed ahead of this failure.
  if (!shared_.life.serving()) return shared_.life.acceptingDone();
  // Out of descriptors: idle connections make room for the new client, and
  // accepting is tried again at once. Without idle ones, the slowest
  // connections still sending a request go; they close on their own threads,
  // so accepting is tried again after the pause.
  if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
    if (closeOldestIdle(shared_, 4) > 0) {
      pause_.succeeded();
    } else {
      for (asio::io_context* c : threads_.contexts()) closeSlowReaders(*c, 2);
    }
  }
  if (pause_.waitOut(ec, [this] { accept(); })) return;
  shared_.life.fail(Status::internal("accept tcp: " + lowerFirst(ec.message())));
}

// ---- the descriptor budget -------------------------------------------------

DescriptorBudget splitDescriptors(int64_t limit, bool multiplexed) {
  const int64_t usable =
      std::max<int64_t>(2, limit - std::min(kReservedDescriptors, limit / 4));
  if (!multiplexed) {
    const int64_t inFlight = std::clamp<int64_t>(usable / 2, 1, kMaxInFlight);
    return {limit, inFlight, usable - inFlight};
  }
  // Twice the console connections that full lanes need, and a few more:
  // lanes that are not full, and connections opened while others close.
  const int64_t console = usable / (kStreamsPerConsoleConnection / 2) + 16;
  const int64_t connections = std::max<int64_t>(1, usable - console);
  return {limit, std::clamp<int64_t>(connections, 1, kMaxInFlight), connections};
}

DescriptorBudget raiseFileLimit(bool multiplexed) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) lim.rlim_cur = lim.rlim_max = 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  const int64_t n = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (1u << 30)
                        ? int64_t{1} << 30
                        : static_cast<int64_t>(lim.rlim_cur);
  return splitDescriptors(n, multiplexed);
}

}  // namespace tarvok
