// SPDX-License-Identifier: Apache-2.0
#include "client_async.h"

#include <curl/curl.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "socket_watch.h"
#include "transfer.h"

namespace tarvok {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// One transfer. Its Wymiana holds what the easy handle points at, so a Lot
// stays where it was made until the handle is reset.
struct Lane;

struct Lot {
  uint64_t id = 0;
  CURL* h = nullptr;
  Lane* lane = nullptr;  // the multi handle it runs on, once added
  Wymiana w;
  klientAsync::Gotowe gotowe;
  std::optional<StatusOr<std::string>> odrzucony;  // set up failed: this answer is already due
};

// How a finished transfer ended, for the observer.
KoniecKonsoli koniec(CURL* h, CURLcode rc) {
  if (rc == CURLE_OPERATION_TIMEDOUT) return KoniecKonsoli::czas;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 100 || status > 599) return KoniecKonsoli::nieosiagalna;
  return static_cast<KoniecKonsoli>(status / 100 - 1);  // s1xx to s5xx, in order
}

// At most this many transfers run on one multi handle. libcurl walks every
// connection in a handle's cache for each new transfer (to find one to
// reuse) and again when it looks for dead ones, so with thousands of
// HTTP/1.1 connections in one cache most of the CPU went into those walks.
constexpr size_t kLaneTransfers = 256;

// At most this many on a handle whose transfers may be HTTP/2 streams, so
// that one connection can carry them all. Until libcurl has read the
// console's settings on a new connection it allows that connection 100
// streams, and the transfers waiting for it all start at once when its TLS
// handshake ends: past the 100th, each opens a connection of its own instead
// of waiting for the ones being opened (256 transfers added at once made
// some 150 connections). 100 is also the least that HTTP/2 asks a server to
// allow, so a console's own limit rarely splits a lane either.
constexpr size_t kLaneStreams = 100;

// One multi handle, with the sockets it asked us to watch and its timer.
struct Lane {
  using Finished = std::function<void(Lot&, CURLcode)>;

  Lane(asio::io_context& c, Finished f) : finished(std::move(f)), ioc(c), zegar(c) {
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Lane::naGniazdo);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Lane::naZegar);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // The default cache keeps four connections per transfer running at the
    // moment, so connections would be dropped whenever the load dips; keep
    // as many as the lane can ever use.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kLaneTransfers));
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(kLaneStreams));
  }

  ~Lane() {
    for (auto& [fd, w] : gniazda) w->release();
    gniazda.clear();
    curl_multi_cleanup(multi);
  }

  Finished finished;  // takes a transfer out and hands it its result
  asio::io_context& ioc;
  CURLM* multi = nullptr;
  asio::steady_timer zegar;
  // The sockets libcurl asked us to watch. Each stays registered with the
  // reactor from libcurl's first request to watch it until libcurl closes it
  // (through our close callback), also while it waits idle in the connection
  // cache, so that a request on a reused connection costs no registration.
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> gniazda;
  size_t running = 0;  // transfers added and not yet taken out

  void akcja(curl_socket_t fd, int zdarzenia) {
    int dzialajace = 0;
    curl_multi_socket_action(multi, fd, zdarzenia, &dzialajace);
    zbierz();
  }

  void zbierz() {
    int zostalo = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &zostalo)) {
      if (m->msg != CURLMSG_DONE) continue;
      Lot* lot = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &lot);
      if (lot != nullptr) finished(*lot, m->data.result);
    }
  }

  static int naGniazdo(CURL*, curl_socket_t fd, int co, void* dane, void*) {
    auto* l = static_cast<Lane*>(dane);
    auto it = l->gniazda.find(fd);
    if (co == CURL_POLL_REMOVE) {
      // Not watched for now (idle in the cache, say), but still registered.
      if (it != l->gniazda.end()) it->second->want(0);
      return 0;
    }
    if (it == l->gniazda.end()) {
      error_code ec;
      auto w = SocketWatch::create(
          l->ioc, fd,
          [l, fd](int direction) {
            l->akcja(fd, direction == SocketWatch::kRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          },
          ec);
      if (!w) return -1;  // libcurl fails the transfers on this socket
      it = l->gniazda.emplace(fd, std::move(w)).first;
    }
    // Only arms waits, which never complete inside this call, so libcurl is
    // not re-entered from its own callback.
    it->second->want(((co & CURL_POLL_IN) ? SocketWatch::kRead : 0) |
                     ((co & CURL_POLL_OUT) ? SocketWatch::kWrite : 0));
    return 0;
  }

  // libcurl closes a socket: forget it first, so the reactor lets it go.
  static int naZamkniecie(void* dane, curl_socket_t fd) {
    auto* l = static_cast<Lane*>(dane);
    if (const auto it = l->gniazda.find(fd); it != l->gniazda.end()) {
      it->second->release();
      l->gniazda.erase(it);
    }
    return ::close(fd);
  }

  static int naZegar(CURLM*, long ms, void* dane) {
    auto* l = static_cast<Lane*>(dane);
    l->zegar.cancel();
    if (ms < 0) return 0;
    if (ms == 0) {
      // Every new transfer asks for this; a post is far cheaper than arming
      // the timer (one system call to set it, one to clear it).
      asio::post(l->ioc, [l] { l->akcja(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    l->zegar.expires_after(std::chrono::milliseconds(ms));
    l->zegar.async_wait([l](error_code ec) {
      if (ec) return;
      l->akcja(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
};

}  // namespace

struct klientAsync::Stan {
  Stan(asio::io_context& c, std::string b, std::chrono::milliseconds l)
      : ioc(c), base(std::move(b)), limit(l) {}
  ~Stan();

  asio::io_context& ioc;
  const std::string base;
  const std::chrono::milliseconds limit;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::unordered_map<uint64_t, std::unique_ptr<Lot>> loty;
  std::vector<CURL*> wolne;  // easy handles to reuse
  uint64_t ostatni = 0;
  ConsoleObserver* observer = nullptr;

  CURL* uchwyt() {
    if (wolne.empty()) return curl_easy_init();
    CURL* h = wolne.back();
    wolne.pop_back();
    return h;
  }

  void oddaj(CURL* h) {
    curl_easy_reset(h);
    // A few spare handles save their set-up; the rest go.
    if (wolne.size() < 64) {
      wolne.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }

  // The lane a new transfer joins: the first with fewer than limit
  // transfers, so that transfers gather where connections are already open
  // and warm.
  Lane& laneWithRoom(size_t limit);

  // Takes a transfer out of libcurl and this client; its gotowe comes back.
  klientAsync::Gotowe zdejmij(Lot& lot);

  // Hands a finished transfer its result, after the transfer is gone, so
  // that gotowe may start the next one.
  void finish(Lot& lot, CURLcode rc) {
    StatusOr<std::string> w = lot.w.wynik(lot.h, rc);
    if (observer) {
      curl_off_t us = 0;
      curl_easy_getinfo(lot.h, CURLINFO_TOTAL_TIME_T, &us);
      observer->consoleEnded(koniec(lot.h, rc), std::chrono::microseconds(us));
    }
    klientAsync::Gotowe g = zdejmij(lot);
    if (g) g(std::move(w));
  }
};

klientAsync::Stan::~Stan() {
  while (!loty.empty()) zdejmij(*loty.begin()->second);
  lanes.clear();
  for (CURL* h : wolne) curl_easy_cleanup(h);
}

Lane& klientAsync::Stan::laneWithRoom(size_t limit) {
  for (auto& l : lanes)
    if (l->running < limit) return *l;
  lanes.push_back(std::make_unique<Lane>(ioc, [this](Lot& lot, CURLcode rc) { finish(lot, rc); }));
  return *lanes.back();
}

klientAsync::Gotowe klientAsync::Stan::zdejmij(Lot& lot) {
  klientAsync::Gotowe g = std::move(lot.gotowe);
  if (observer) observer->consoleInFlight(-1);
  if (lot.h != nullptr) {
    curl_multi_remove_handle(lot.lane->multi, lot.h);
    --lot.lane->running;
    oddaj(lot.h);
  }
  loty.erase(lot.id);
  return g;
}

klientAsync::klientAsync(asio::io_context& ioc, std::string base, std::chrono::milliseconds limit)
    : s_(nullptr) {
  curlGlobalInit();
  while (!base.empty() && base.back() == '/') base.pop_back();
  s_ = std::make_unique<Stan>(ioc, std::move(base), limit);
}

klientAsync::~klientAsync() = default;

uint64_t klientAsync::send(const Prosba& p, const std::string& token, Done gotowe) {
  auto lot = std::make_unique<Lot>();
  Lot& l = *lot;
  l.id = ++s_->ostatni;
  l.gotowe = std::move(gotowe);
  s_->loty.emplace(l.id, std::move(lot));
  if (s_->observer) s_->observer->consoleInFlight(1);

  CURL* h = s_->uchwyt();
  Status gotowa = h == nullptr ? Status::internal("cannot reach " + s_->base + ": out of memory")
                               : l.w.przygotuj(h, {s_->base, token, s_->limit}, p);
  if (gotowa.ok()) {
    Lane& lane = s_->laneWithRoom(mayMultiplex(s_->base) ? kLaneStreams : kLaneTransfers);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &l);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Lane::naZamkniecie);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &lane);
    if (curl_multi_add_handle(lane.multi, h) == CURLM_OK) {
      l.h = h;
      l.lane = &lane;
      ++lane.running;
      return l.id;
    }
    gotowa = Status::internal("cannot reach " + s_->base + ": the transfer could not start");
  }
  if (h != nullptr) s_->oddaj(h);
  // The answer is known now, but it is given later, as every answer is.
  l.odrzucony = std::move(gotowa);
  asio::post(s_->ioc, [s = s_.get(), id = l.id] {
    const auto it = s->loty.find(id);
    if (it == s->loty.end()) return;  // cancelled meanwhile
    StatusOr<std::string> w = std::move(*it->second->odrzucony);
    if (s->observer)
      s->observer->consoleEnded(KoniecKonsoli::nieosiagalna, std::chrono::microseconds(0));
    Gotowe g = s->zdejmij(*it->second);
    if (g) g(std::move(w));
  });
  return l.id;
}

void klientAsync::cancel(uint64_t id) {
  const auto it = s_->loty.find(id);
  if (it == s_->loty.end()) return;
  if (s_->observer) s_->observer->consoleEnded(KoniecKonsoli::anulowana, {});
  s_->zdejmij(*it->second);
}

size_t klientAsync::wToku() const { return s_->loty.size(); }

void klientAsync::mierz(ConsoleObserver* o) { s_->observer = o; }

}  // namespace tarvok
