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
struct Lot {
  uint64_t id = 0;
  CURL* h = nullptr;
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

}  // namespace

struct klientAsync::Stan {
  Stan(asio::io_context& c, std::string b, std::chrono::milliseconds l)
      : ioc(c), base(std::move(b)), limit(l), zegar(c) {}

  asio::io_context& ioc;
  const std::string base;
  const std::chrono::milliseconds limit;
  CURLM* multi = nullptr;
  asio::steady_timer zegar;
  std::unordered_map<uint64_t, std::unique_ptr<Lot>> loty;
  // The sockets libcurl asked us to watch. Each stays registered with the
  // reactor from libcurl's first request to watch it until libcurl closes it
  // (through our close callback), also while it waits idle in the connection
  // cache, so that a request on a reused connection costs no registration.
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> gniazda;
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

  // Takes a transfer out of libcurl and this client; its gotowe comes back.
  klientAsync::Gotowe zdejmij(Lot& lot) {
    klientAsync::Gotowe g = std::move(lot.gotowe);
    if (observer) observer->consoleInFlight(-1);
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
      if (observer) {
        curl_off_t us = 0;
        curl_easy_getinfo(lot->h, CURLINFO_TOTAL_TIME_T, &us);
        observer->consoleEnded(koniec(lot->h, m->data.result), std::chrono::microseconds(us));
      }
      klientAsync::Gotowe g = zdejmij(*lot);
      if (g) g(std::move(w));
    }
  }

  static int naGniazdo(CURL*, curl_socket_t fd, int co, void* dane, void*) {
    auto* s = static_cast<Stan*>(dane);
    auto it = s->gniazda.find(fd);
    if (co == CURL_POLL_REMOVE) {
      // Not watched for now (idle in the cache, say), but still registered.
      if (it != s->gniazda.end()) it->second->want(0);
      return 0;
    }
    if (it == s->gniazda.end()) {
      error_code ec;
      auto w = SocketWatch::create(
          s->ioc, fd,
          [s, fd](int direction) {
            s->akcja(fd, direction == SocketWatch::kRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          },
          ec);
      if (!w) return -1;  // libcurl fails the transfers on this socket
      it = s->gniazda.emplace(fd, std::move(w)).first;
    }
    // Only arms waits, which never complete inside this call, so libcurl is
    // not re-entered from its own callback.
    it->second->want(((co & CURL_POLL_IN) ? SocketWatch::kRead : 0) |
                     ((co & CURL_POLL_OUT) ? SocketWatch::kWrite : 0));
    return 0;
  }

  // libcurl closes a socket: forget it first, so the reactor lets it go.
  static int naZamkniecie(void* dane, curl_socket_t fd) {
    auto* s = static_cast<Stan*>(dane);
    if (const auto it = s->gniazda.find(fd); it != s->gniazda.end()) {
      it->second->release();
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

klientAsync::klientAsync(asio::io_context& ioc, std::string base, std::chrono::milliseconds limit)
    : s_(nullptr) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  s_ = std::make_unique<Stan>(ioc, std::move(base), limit);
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
  for (auto& [fd, w] : s_->gniazda) w->release();
  s_->gniazda.clear();
  curl_multi_cleanup(s_->multi);
  for (CURL* h : s_->wolne) curl_easy_cleanup(h);
}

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
    curl_easy_setopt(h, CURLOPT_PRIVATE, &l);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Stan::naZamkniecie);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, s_.get());
    if (curl_multi_add_handle(s_->multi, h) == CURLM_OK) {
      l.h = h;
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
