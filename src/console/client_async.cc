// SPDX-License-Identifier: Apache-2.0
#include "console/client_async.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/poll_set.h"
#include "console/exchange_rules.h"
#include "console/plain_http.h"
#include "console/transfer.h"

namespace tarvok {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One transfer. Its CurlTransfer holds what the easy handle points at, so a PendingTransfer
// stays where it was made until the handle is reset.
struct Lane;

struct PendingTransfer {
  uint64_t id = 0;
  CURL* h = nullptr;
  Lane* lane = nullptr;  // the multi handle it runs on, once added
  CurlTransfer w;
  AsyncClient::SendDone done;
  std::optional<StatusOr<std::string>> refused;  // set up failed: this answer is already due
  bool plain = false;  // on the road of kept HTTP/1.1 connections (plain_http.h), not libcurl's
  // May be an HTTP/2 stream, so a cancel lets libcurl end it (see cancel).
  bool stream = false;
  bool cancelled = false;  // ending as cancelled: its result is dropped
};

// libcurl asks this while it works on a transfer; a cancelled one ends
// there and then, with its stream reset.
int abortCancelled(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const PendingTransfer*>(data)->cancelled ? 1 : 0;
}

// How a finished transfer ended, for the observer.
ConsoleOutcome outcomeOfTransfer(CURL* h, const StatusOr<std::string>& w) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return outcomeOf(w, status);
}

// At most this many transfers run on one multi handle. libcurl walks every
// connection in a handle's cache for each new transfer (to find one to
// reuse) and again when it looks for dead ones, so with thousands of
// HTTP/1.1 connections in one cache most of the CPU went into those walks.
// With 2,048 calls in flight, lanes of 64 took about 7 % less user CPU a
// call than lanes of 256; lanes of 32 saved nothing more.
constexpr size_t kLaneTransfers = 64;

// At most this many on a handle whose transfers may be HTTP/2 streams, so
// that one connection can carry them all. Until libcurl has read the
// console's settings on a new connection it allows that connection 100
// streams, and the transfers waiting for it all start at once when its TLS
// handshake ends: past the 100th, each opens a connection of its own instead
// of waiting for the ones being opened (256 transfers added at once made
// some 150 connections). 100 is also the least that HTTP/2 asks a server to
// allow, so a console's own limit rarely splits a lane either.
constexpr size_t kLaneStreams = kStreamsPerConsoleConnection;

// Spare easy handles kept however low the load.
constexpr size_t kSpareHandles = 64;

// The sockets of every multi handle of a client, watched together in one
// set, and the handle each belongs to.
struct Lane;
struct ConsoleSockets {
  std::shared_ptr<PollSet> set;
  std::unordered_map<curl_socket_t, Lane*> lanes;
};

// One multi handle, with its timer.
struct Lane {
  using Finished = std::function<void(PendingTransfer&, CURLcode)>;

  Lane(asio::io_context& c, ConsoleSockets& s, Finished f)
      : finished(std::move(f)), ioc(c), sockets(s), timer(c) {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Lane::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Lane::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // The default cache keeps four connections per transfer running at the
    // moment, so connections would be dropped whenever the load dips; keep
    // as many as the lane can ever use.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kLaneTransfers));
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(kLaneStreams));
  }

  ~Lane() { curl_multi_cleanup(multi); }  // closes its connections through onClose

  Finished finished;  // takes a transfer out and hands it its result
  asio::io_context& ioc;
  ConsoleSockets& sockets;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  size_t running = 0;  // transfers added and not yet taken out

  void action(curl_socket_t fd, int events) {
    int runningCount = 0;
    curl_multi_socket_action(multi, fd, events, &runningCount);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      PendingTransfer* pending = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &pending);
      if (pending != nullptr) finished(*pending, m->data.result);
    }
  }

  // Only changes the set and arms a wait, which never completes inside this
  // call, so libcurl is not re-entered from its own callback. A connection
  // libcurl stops watching (idle in the cache, say) stays in the kernel's
  // set until libcurl closes it (through onClose), so that a request on a
  // reused connection costs no system call to watch it.
  static int onSocket(CURL*, curl_socket_t fd, int co, void* data, void*) {
    auto* l = static_cast<Lane*>(data);
    if (co == CURL_POLL_REMOVE) {
      l->sockets.set->idle(fd);
      return 0;
    }
    l->sockets.lanes[fd] = l;
    const int directions = ((co & CURL_POLL_IN) ? PollSet::kRead : 0) |
                           ((co & CURL_POLL_OUT) ? PollSet::kWrite : 0);
    // libcurl fails the transfers on this socket with a reason of its own.
    return l->sockets.set->want(fd, directions).ok() ? 0 : -1;
  }

  // libcurl opened a connection's socket: it will close it through onClose.
  static int onOpen(void* data, curl_socket_t fd, curlsocktype) {
    static_cast<Lane*>(data)->sockets.set->closesThroughForget(fd);
    return CURL_SOCKOPT_OK;
  }

  // libcurl closes a socket: it leaves the set first, before its number can
  // be given to another.
  static int onClose(void* data, curl_socket_t fd) {
    ConsoleSockets& s = static_cast<Lane*>(data)->sockets;
    s.set->forget(fd);
    s.lanes.erase(fd);
    return ::close(fd);
  }

  static int onTimer(CURLM*, long ms, void* data) {
    auto* l = static_cast<Lane*>(data);
    l->timer.cancel();
    if (ms < 0) return 0;
    if (ms == 0) {
      // Every new transfer asks for this; a post is far cheaper than arming
      // the timer (one system call to set it, one to clear it).
      asio::post(l->ioc, [l] { l->action(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    l->timer.expires_after(std::chrono::milliseconds(ms));
    l->timer.async_wait([l](error_code ec) {
      if (ec) return;
      l->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
};

}  // namespace

struct AsyncClient::MultiState {
  MultiState(asio::io_context& c, std::string b, std::chrono::milliseconds l)
      : ioc(c), base(std::move(b)), limit(l), plain(PlainHttp::forBase(ioc, base, limit)) {
    sockets.set = PollSet::create(ioc, [this](int fd, int directions) { ready(fd, directions); });
  }
  ~MultiState();

  asio::io_context& ioc;
  const std::string base;
  const std::chrono::milliseconds limit;
  ConsoleSockets sockets;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::unordered_map<uint64_t, std::unique_ptr<PendingTransfer>> flights;
  std::vector<CURL*> spares;  // easy handles, reset, for the next transfers
  // Requests to a plain http console at an address go this way; none when
  // the base is anything else.
  std::unique_ptr<PlainHttp> plain;
  uint64_t last = 0;
  ConsoleObserver* observer = nullptr;

  CURL* handle() {
    if (spares.empty()) {
      // libcurl's set-up (OpenSSL's with it) waits for the first call, so a
      // start that only answers initialize does not pay for it.
      curlGlobalInit();
      return curl_easy_init();
    }
    CURL* h = spares.back();
    spares.pop_back();
    return h;
  }

  // Keeps a handle for the next transfer. Making one costs far more than a
  // reset (a 16 KiB buffer among much else, and a reset handle has lost
  // CURLOPT_NOSIGNAL, so cleaning it up sets and restores the SIGPIPE action
  // twice), so under load every handle is kept: as many spares as transfers
  // in flight, at least kSpareHandles. When the load falls, so do the spares.
  // A handle not kept is cleaned up before its reset, so without those calls.
  void handBack(CURL* h) {
    const size_t keep = std::max(kSpareHandles, flights.size());
    if (spares.size() < keep) {
      curl_easy_reset(h);
      spares.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
    if (spares.size() > keep) {
      curl_easy_cleanup(spares.back());
      spares.pop_back();
    }
  }

  // A socket is ready: its multi handle hears of it.
  void ready(curl_socket_t fd, int directions) {
    const auto it = sockets.lanes.find(fd);
    if (it == sockets.lanes.end()) return;
    it->second->action(fd, ((directions & PollSet::kRead) ? CURL_CSELECT_IN : 0) |
                               ((directions & PollSet::kWrite) ? CURL_CSELECT_OUT : 0));
  }

  // The lane a new transfer joins: the first with fewer than limit
  // transfers, so that transfers gather where connections are already open
  // and warm.
  Lane& laneWithRoom(size_t limit);

  // Takes a transfer out of libcurl and this client; its done comes back.
  AsyncClient::SendDone remove(PendingTransfer& pending);

  // Starts pending on libcurl: p to target.
  void startCurl(PendingTransfer& pending, const ConsoleRequest& p,
                 const CurlTransfer::Target& target);

  // A request of the plain road ended there, or is libcurl's from now on.
  void plainEnded(uint64_t id, std::variant<PlainHttp::Ended, PlainHttp::Handoff> outcome);

  // Hands a finished transfer its result, after the transfer is gone, so
  // that done may start the next one.
  void finish(PendingTransfer& pending, CURLcode rc) {
    if (pending.cancelled) {
      remove(pending);
      return;
    }
    StatusOr<std::string> w = pending.w.result(pending.h, rc);
    if (observer) {
      curl_off_t us = 0;
      curl_easy_getinfo(pending.h, CURLINFO_TOTAL_TIME_T, &us);
      observer->consoleEnded(outcomeOfTransfer(pending.h, w), std::chrono::microseconds(us));
    }
    AsyncClient::SendDone g = remove(pending);
    if (g) g(std::move(w));
  }
};

AsyncClient::MultiState::~MultiState() {
  while (!flights.empty()) remove(*flights.begin()->second);
  lanes.clear();
  sockets.set->close();
  for (CURL* h : spares) curl_easy_cleanup(h);
}

Lane& AsyncClient::MultiState::laneWithRoom(size_t limit) {
  for (auto& l : lanes)
    if (l->running < limit) return *l;
  lanes.push_back(std::make_unique<Lane>(
      ioc, sockets, [this](PendingTransfer& pending, CURLcode rc) { finish(pending, rc); }));
  return *lanes.back();
}

AsyncClient::SendDone AsyncClient::MultiState::remove(PendingTransfer& pending) {
  AsyncClient::SendDone g = std::move(pending.done);
  if (observer) observer->consoleInFlight(-1);
  if (pending.h != nullptr) {
    curl_multi_remove_handle(pending.lane->multi, pending.h);
    --pending.lane->running;
    handBack(pending.h);
  }
  flights.erase(pending.id);
  return g;
}

AsyncClient::AsyncClient(asio::io_context& ioc, std::string base, std::chrono::milliseconds limit)
    : s_(nullptr) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  s_ = std::make_unique<MultiState>(ioc, std::move(base), limit);
}

AsyncClient::~AsyncClient() = default;

uint64_t AsyncClient::send(const ConsoleRequest& p, const std::string& token, Done done) {
  auto pending = std::make_unique<PendingTransfer>();
  PendingTransfer& l = *pending;
  l.id = ++s_->last;
  l.done = std::move(done);
  s_->flights.emplace(l.id, std::move(pending));
  if (s_->observer) s_->observer->consoleInFlight(1);
  if (s_->plain && s_->plain->takes(p, token)) {
    l.plain = true;
    s_->plain->send(l.id, p, token,
                    [s = s_.get(), id = l.id](std::variant<PlainHttp::Ended, PlainHttp::Handoff> o) {
                      s->plainEnded(id, std::move(o));
                    });
    return l.id;
  }
  s_->startCurl(l, p, {s_->base, token, s_->limit});
  return l.id;
}

void AsyncClient::MultiState::plainEnded(uint64_t id,
                                         std::variant<PlainHttp::Ended, PlainHttp::Handoff> o) {
  const auto it = flights.find(id);
  if (it == flights.end()) return;
  PendingTransfer& pending = *it->second;
  pending.plain = false;
  if (auto* h = std::get_if<PlainHttp::Handoff>(&o)) {
    startCurl(pending, h->request, {base, h->token, limit, h->url, h->redirects});
    return;
  }
  auto& e = std::get<PlainHttp::Ended>(o);
  if (observer) observer->consoleEnded(e.outcome, e.onWire);
  AsyncClient::SendDone g = remove(pending);
  if (g) g(std::move(e.result));
}

void AsyncClient::MultiState::startCurl(PendingTransfer& l, const ConsoleRequest& p,
                                        const CurlTransfer::Target& target) {
  CURL* h = handle();
  Status prepared = h == nullptr ? Status::internal("cannot reach " + base + ": out of memory")
                                 : l.w.prepare(h, target, p);
  if (prepared.ok()) {
    Lane& lane = laneWithRoom(mayMultiplex(base) ? kLaneStreams : kLaneTransfers);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &l);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Lane::onClose);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &lane);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Lane::onOpen);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &lane);
    if (mayMultiplex(base)) {
      l.stream = true;
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abortCancelled);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &l);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }
    if (curl_multi_add_handle(lane.multi, h) == CURLM_OK) {
      l.h = h;
      l.lane = &lane;
      ++lane.running;
      return;
    }
    prepared = Status::internal("cannot reach " + base + ": the transfer could not start");
  }
  if (h != nullptr) handBack(h);
  // The answer is known now, but it is given later, as every answer is.
  l.refused = std::move(prepared);
  asio::post(ioc, [s = this, id = l.id] {
    const auto it = s->flights.find(id);
    if (it == s->flights.end()) return;  // cancelled meanwhile
    StatusOr<std::string> w = std::move(*it->second->refused);
    if (s->observer)
      s->observer->consoleEnded(ConsoleOutcome::unreachable, std::chrono::microseconds(0));
    SendDone g = s->remove(*it->second);
    if (g) g(std::move(w));
  });
}

// A transfer taken out of its multi handle while its HTTP/2 stream is open
// leaves the stream's RST_STREAM queued in the connection until something
// else is written on it (libcurl 7.88), so the console would go on working
// for a caller who has gone. A stream is ended by libcurl instead: the
// transfer is marked, woken at once (a pause and an unpause ask libcurl to
// run it now), and its progress callback aborts it. While other streams use
// the connection, the connection stays and the reset goes out with its next
// write (another request, a window update); when the stream was the
// connection's last, nothing would send the reset, so the connection is
// closed (its reuse is forbidden), which ends the stream for the console at
// once. HTTP/1.1 transfers are taken out at once, which closes their
// connection.
void AsyncClient::cancel(uint64_t id) {
  const auto it = s_->flights.find(id);
  if (it == s_->flights.end() || it->second->cancelled) return;
  PendingTransfer& pending = *it->second;
  if (s_->observer) s_->observer->consoleEnded(ConsoleOutcome::cancelled, {});
  if (pending.plain) s_->plain->cancel(id);
  if (!pending.stream || pending.h == nullptr) {
    s_->remove(pending);
    return;
  }
  pending.cancelled = true;
  pending.done = nullptr;
  curl_easy_setopt(pending.h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_pause(pending.h, CURLPAUSE_ALL);
  curl_easy_pause(pending.h, CURLPAUSE_CONT);
}

void AsyncClient::measure(ConsoleObserver* o) { s_->observer = o; }

}  // namespace tarvok
