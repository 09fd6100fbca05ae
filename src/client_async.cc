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
struct Lot {
  uint64_t id = 0;
  CURL* h = nullptr;
  Wymiana w;
  klientAsync::Gotowe gotowe;
  std::optional<StatusOr<std::string>> odrzucony;  // set up failed: this answer is already due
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

}  // namespace

struct klientAsync::Stan {
  explicit Stan(asio::io_context& c) : ioc(c), zegar(c) {}

  asio::io_context& ioc;
  CURLM* multi = nullptr;
  asio::steady_timer zegar;
  std::unordered_map<uint64_t, std::unique_ptr<Lot>> loty;
  std::unordered_map<curl_socket_t, std::shared_ptr<Gniazdo>> gniazda;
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

  // Takes a transfer out of libcurl and this client; its gotowe comes back.
  klientAsync::Gotowe zdejmij(Lot& lot) {
    klientAsync::Gotowe g = std::move(lot.gotowe);
    if (metryki) metryki->konsola(-1);
    if (lot.h != nullptr) {
      curl_multi_remove_handle(multi, lot.h);
      oddaj(lot.h);
    }
    loty.erase(lot.id);
    return g;
  }

  void akcja(curl_socket_t fd, int zdarzenia) {
    int dzialajace = 0;
    curl_multi_socket_action(multi, fd, zdarzenia, &dzialajace);
    zbierz();
  }

  // Hands every finished transfer its result, after the transfer is gone,
  // so that gotowe may start the next one.
  void zbierz() {
    int zostalo = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &zostalo)) {
      if (m->msg != CURLMSG_DONE) continue;
      Lot* lot = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &lot);
      if (lot == nullptr) continue;
      StatusOr<std::string> w = lot->w.wynik(lot->h, m->data.result);
      if (metryki) {
        curl_off_t us = 0;
        curl_easy_getinfo(lot->h, CURLINFO_TOTAL_TIME_T, &us);
        metryki->policzKonsole(koniec(lot->h, m->data.result), std::chrono::microseconds(us));
      }
      klientAsync::Gotowe g = zdejmij(*lot);
      if (g) g(std::move(w));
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
    auto* s = static_cast<Stan*>(dane);
    auto it = s->gniazda.find(fd);
    if (co == CURL_POLL_REMOVE) {
      // Not watched for now (idle in the cache, say), but still registered.
      if (it != s->gniazda.end()) {
        it->second->chce = 0;
        error_code ig;
        it->second->sd.cancel(ig);
      }
      return 0;
    }
    if (it == s->gniazda.end())
      it = s->gniazda.emplace(fd, std::make_shared<Gniazdo>(s->ioc, fd)).first;
    const auto g = it->second;
    g->chce = co;
    // A wait that is no longer wanted ends when it fires: the handler sees
    // what libcurl wants then. Waits start outside this callback, since
    // libcurl must not be re-entered from it.
    asio::post(s->ioc, [s, g] {
      if (!g->usuniete) s->czekaj(g);
    });
    return 0;
  }

  // libcurl closes a socket: forget it first, so the reactor lets it go.
  static int naZamkniecie(void* dane, curl_socket_t fd) {
    auto* s = static_cast<Stan*>(dane);
    if (const auto it = s->gniazda.find(fd); it != s->gniazda.end()) {
      Gniazdo& g = *it->second;
      g.usuniete = true;
      error_code ig;
      g.sd.cancel(ig);
      g.sd.release();
      s->gniazda.erase(it);
    }
    return ::close(fd);
  }

  static int naZegar(CURLM*, long ms, void* dane) {
    auto* s = static_cast<Stan*>(dane);
    s->zegar.cancel();
    if (ms < 0) return 0;
    if (ms == 0) {
      // Every new transfer asks for this; a post is far cheaper than arming
      // the timer (one system call to set it, one to clear it).
      asio::post(s->ioc, [s] { s->akcja(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    s->zegar.expires_after(std::chrono::milliseconds(ms));
    s->zegar.async_wait([s](error_code ec) {
      if (ec) return;
      s->akcja(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
};

klientAsync::klientAsync(asio::io_context& ioc) : s_(std::make_unique<Stan>(ioc)) {
  curlGlobalInit();
  s_->multi = curl_multi_init();
  curl_multi_setopt(s_->multi, CURLMOPT_SOCKETFUNCTION, &Stan::naGniazdo);
  curl_multi_setopt(s_->multi, CURLMOPT_SOCKETDATA, s_.get());
  curl_multi_setopt(s_->multi, CURLMOPT_TIMERFUNCTION, &Stan::naZegar);
  curl_multi_setopt(s_->multi, CURLMOPT_TIMERDATA, s_.get());
  // The default cache keeps four connections per transfer running at the
  // moment, so connections would be dropped whenever the load dips; keep as
  // many as are ever in use.
  curl_multi_setopt(s_->multi, CURLMOPT_MAXCONNECTS, 16384L);
}

klientAsync::~klientAsync() {
  while (!s_->loty.empty()) s_->zdejmij(*s_->loty.begin()->second);
  for (auto& [fd, g] : s_->gniazda) {
    g->usuniete = true;
    error_code ig;
    g->sd.cancel(ig);
    g->sd.release();
  }
  s_->gniazda.clear();
  curl_multi_cleanup(s_->multi);
  for (CURL* h : s_->wolne) curl_easy_cleanup(h);
}

uint64_t klientAsync::wyslij(const klient& k, const Prosba& p, Gotowe gotowe) {
  auto lot = std::make_unique<Lot>();
  Lot& l = *lot;
  l.id = ++s_->ostatni;
  l.gotowe = std::move(gotowe);
  s_->loty.emplace(l.id, std::move(lot));
  if (s_->metryki) s_->metryki->konsola(1);

  CURL* h = s_->uchwyt();
  Status gotowa = h == nullptr ? Status::internal("cannot reach " + k.baza() + ": out of memory")
                               : l.w.przygotuj(h, {k.baza(), k.token(), k.limit()}, p);
  if (gotowa.ok()) {
    curl_easy_setopt(h, CURLOPT_PRIVATE, &l);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Stan::naZamkniecie);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, s_.get());
    if (curl_multi_add_handle(s_->multi, h) == CURLM_OK) {
      l.h = h;
      return l.id;
    }
    gotowa = Status::internal("cannot reach " + k.baza() + ": the transfer could not start");
  }
  if (h != nullptr) s_->oddaj(h);
  // The answer is known now, but it is given later, as every answer is.
  l.odrzucony = std::move(gotowa);
  asio::post(s_->ioc, [s = s_.get(), id = l.id] {
    const auto it = s->loty.find(id);
    if (it == s->loty.end()) return;  // cancelled meanwhile
    StatusOr<std::string> w = std::move(*it->second->odrzucony);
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
