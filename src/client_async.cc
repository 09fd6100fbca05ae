// SPDX-License-Identifier: Apache-2.0
#include "client_async.h"

#include <curl/curl.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "metrics.h"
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
  std::optional<Wynik> odrzucony;  // set up failed: this answer is already due
};

// A socket libcurl asked us to watch. It stays registered with the reactor
// from libcurl's first request to watch it until libcurl closes it (through
// our close callback), also while it waits idle in the connection cache, so
// that a request on a reused connection costs no registration.
struct Gniazdo {
  explicit Gniazdo(asio::io_context& ioc, curl_socket_t fd) : sd(ioc, fd), fd(fd) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  int chce = 0;  // CURL_POLL_IN, _OUT or _INOUT
  bool czytanie = false, pisanie = false;  // a wait is pending
  bool usuniete = false;
};

// How a finished transfer ended, for the metrics.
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
    for (auto& [fd, g] : gniazda) {
      g->usuniete = true;
      error_code ig;
      g->sd.cancel(ig);
      g->sd.release();
    }
    gniazda.clear();
    curl_multi_cleanup(multi);
  }

  Finished finished;  // takes a transfer out and hands it its result
  asio::io_context& ioc;
  CURLM* multi = nullptr;
  asio::steady_timer zegar;
  std::unordered_map<curl_socket_t, std::shared_ptr<Gniazdo>> gniazda;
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

  // Arms the waits libcurl wants. A wait that was cancelled re-arms itself
  // if it is wanted again by the time its handler runs.
  void czekaj(const std::shared_ptr<Gniazdo>& g) {
    czekajNa(g, CURL_POLL_IN, g->czytanie, asio::posix::stream_descriptor::wait_read,
             CURL_CSELECT_IN);
    czekajNa(g, CURL_POLL_OUT, g->pisanie, asio::posix::stream_descriptor::wait_write,
             CURL_CSELECT_OUT);
  }

  // One direction: poll is libcurl's wish, czeka the flag of its pending
  // wait, zdarzenie what libcurl is told when the socket is ready.
  void czekajNa(const std::shared_ptr<Gniazdo>& g, int poll, bool& czeka,
                asio::posix::stream_descriptor::wait_type kierunek, int zdarzenie) {
    if (!(g->chce & poll) || czeka) return;
    czeka = true;
    g->sd.async_wait(kierunek, [this, g, &czeka, zdarzenie](error_code ec) {
      czeka = false;  // a member of *g, which the handler keeps alive
      if (g->usuniete) return;
      if (!ec) akcja(g->fd, zdarzenie);
      if (!g->usuniete) czekaj(g);
    });
  }

  static int naGniazdo(CURL*, curl_socket_t fd, int co, void* dane, void*) {
    auto* l = static_cast<Lane*>(dane);
    auto it = l->gniazda.find(fd);
    if (co == CURL_POLL_REMOVE) {
      // Not watched for now (idle in the cache, say), but still registered.
      if (it != l->gniazda.end()) {
        it->second->chce = 0;
        error_code ig;
        it->second->sd.cancel(ig);
      }
      return 0;
    }
    if (it == l->gniazda.end())
      it = l->gniazda.emplace(fd, std::make_shared<Gniazdo>(l->ioc, fd)).first;
    const auto g = it->second;
    g->chce = co;
    // A wait that is no longer wanted ends when it fires: the handler sees
    // what libcurl wants then. Waits start outside this callback, since
    // libcurl must not be re-entered from it.
    asio::post(l->ioc, [l, g] {
      if (!g->usuniete) l->czekaj(g);
    });
    return 0;
  }

  // libcurl closes a socket: forget it first, so the reactor lets it go.
  static int naZamkniecie(void* dane, curl_socket_t fd) {
    auto* l = static_cast<Lane*>(dane);
    if (const auto it = l->gniazda.find(fd); it != l->gniazda.end()) {
      Gniazdo& g = *it->second;
      g.usuniete = true;
      error_code ig;
      g.sd.cancel(ig);
      g.sd.release();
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
  explicit Stan(asio::io_context& c) : ioc(c) {}
  ~Stan();

  asio::io_context& ioc;
  std::vector<std::unique_ptr<Lane>> lanes;
  std::unordered_map<uint64_t, std::unique_ptr<Lot>> loty;
  std::vector<CURL*> wolne;  // easy handles to reuse
  uint64_t ostatni = 0;
  metrykiWatku* metryki = nullptr;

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
    Wynik w = lot.w.wynik(lot.h, rc);
    if (metryki) {
      curl_off_t us = 0;
      curl_easy_getinfo(lot.h, CURLINFO_TOTAL_TIME_T, &us);
      metryki->policzKonsole(koniec(lot.h, rc), std::chrono::microseconds(us));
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
  if (metryki) metryki->konsola(-1);
  if (lot.h != nullptr) {
    curl_multi_remove_handle(lot.lane->multi, lot.h);
    --lot.lane->running;
    oddaj(lot.h);
  }
  loty.erase(lot.id);
  return g;
}

klientAsync::klientAsync(asio::io_context& ioc) : s_(std::make_unique<Stan>(ioc)) {
  curlGlobalInit();
}

klientAsync::~klientAsync() = default;

uint64_t klientAsync::wyslij(const klient& k, const Prosba& p, Gotowe gotowe) {
  auto lot = std::make_unique<Lot>();
  Lot& l = *lot;
  l.id = ++s_->ostatni;
  l.gotowe = std::move(gotowe);
  s_->loty.emplace(l.id, std::move(lot));
  if (s_->metryki) s_->metryki->konsola(1);

  CURL* h = s_->uchwyt();
  Wynik gotowa = h == nullptr ? Wynik::porazka("cannot reach " + k.baza() + ": out of memory")
                              : l.w.przygotuj(h, {k.baza(), k.token(), k.limit()}, p);
  if (!gotowa.blad) {
    Lane& lane = s_->laneWithRoom(mayMultiplex(k.baza()) ? kLaneStreams : kLaneTransfers);
    curl_easy_setopt(h, CURLOPT_PRIVATE, &l);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Lane::naZamkniecie);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &lane);
    if (curl_multi_add_handle(lane.multi, h) == CURLM_OK) {
      l.h = h;
      l.lane = &lane;
      ++lane.running;
      return l.id;
    }
    gotowa = Wynik::porazka("cannot reach " + k.baza() + ": the transfer could not start");
  }
  if (h != nullptr) s_->oddaj(h);
  // The answer is known now, but it is given later, as every answer is.
  l.odrzucony = std::move(gotowa);
  asio::post(s_->ioc, [s = s_.get(), id = l.id] {
    const auto it = s->loty.find(id);
    if (it == s->loty.end()) return;  // cancelled meanwhile
    Wynik w = std::move(*it->second->odrzucony);
    if (s->metryki)
      s->metryki->policzKonsole(KoniecKonsoli::nieosiagalna, std::chrono::microseconds(0));
    Gotowe g = s->zdejmij(*it->second);
    if (g) g(std::move(w));
  });
  return l.id;
}

void klientAsync::anuluj(uint64_t id) {
  const auto it = s_->loty.find(id);
  if (it == s_->loty.end()) return;
  if (s_->metryki) s_->metryki->policzKonsole(KoniecKonsoli::anulowana, {});
  s_->zdejmij(*it->second);
}

size_t klientAsync::wToku() const { return s_->loty.size(); }

void klientAsync::mierz(metrykiWatku* m) { s_->metryki = m; }

}  // namespace tarvok
