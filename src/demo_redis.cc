// SPDX-License-Identifier: Apache-2.0
// The demo counter on Redis: the URL reader, hiredis driven by Asio, and the
// per-thread connections with their fallback to the in-process counter.
#include "demo_redis.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "ascii.h"

namespace tarvok {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- the URL -------------------------------------------------------------

std::string adresRedis::opis() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + std::to_string(baza);
}

namespace {

// A decimal number from 0 to maks, nothing else.
std::optional<int> liczbaDziesietna(std::string_view s, int maks) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  int64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > maks) return std::nullopt;
  return static_cast<int>(n);
}

class czesciURL {
 public:
  czesciURL() : u_(curl_url()) {}
  ~czesciURL() { curl_url_cleanup(u_); }
  czesciURL(const czesciURL&) = delete;
  czesciURL& operator=(const czesciURL&) = delete;

  bool ustaw(const std::string& url) {
    return u_ && curl_url_set(u_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  // The part, percent-decoded when dekoduj; nullopt when the URL has none.
  std::optional<std::string> czesc(CURLUPart co, bool dekoduj = false) const {
    char* v = nullptr;
    if (curl_url_get(u_, co, &v, dekoduj ? CURLU_URLDECODE : 0) != CURLUE_OK || !v)
      return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  }

 private:
  CURLU* u_;
};

}  // namespace

StatusOr<adresRedis> czytajAdresRedis(std::string_view url) {
  const auto zle = [](std::string m) { return Status::invalidArgument(std::move(m)); };
  constexpr const char* ksztalt = "redis://[[user]:password@]host[:port][/db]";
  czesciURL u;
  if (url.find_first_of(" \t\r\n") != std::string_view::npos || !u.ustaw(std::string(url)))
    return zle(std::string("is not a URL of the form ") + ksztalt);
  const std::string schemat = lowerAscii(u.czesc(CURLUPART_SCHEME).value_or(""));
  if (schemat == "rediss")
    return zle("rediss:// (TLS) is not supported; use redis:// over a private network");
  if (schemat != "redis") return zle(std::string("must have the form ") + ksztalt);
  if (u.czesc(CURLUPART_QUERY) || u.czesc(CURLUPART_FRAGMENT))
    return zle("takes no query and no fragment");

  adresRedis a;
  a.host = u.czesc(CURLUPART_HOST).value_or("");
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) return zle("has no host");
  if (const auto port = u.czesc(CURLUPART_PORT)) {
    const auto n = liczbaDziesietna(*port, 65535);
    if (!n || *n == 0) return zle("has a port that is not a number from 1 to 65535");
    a.port = *n;
  }
  a.uzytkownik = u.czesc(CURLUPART_USER, true).value_or("");
  a.haslo = u.czesc(CURLUPART_PASSWORD, true).value_or("");
  if (!a.uzytkownik.empty() && a.haslo.empty())
    return zle("names a user without a password; write redis://:password@host for a password alone");
  std::string_view sciezka;
  const std::string s = u.czesc(CURLUPART_PATH).value_or("");
  sciezka = s;
  if (!sciezka.empty() && sciezka.front() == '/') sciezka.remove_prefix(1);
  if (!sciezka.empty()) {
    const auto n = liczbaDziesietna(sciezka, 1'000'000);
    if (!n) return zle("has a path that is not a database number");
    a.baza = *n;
  }
  return a;
}

// ---- hiredis on Asio -----------------------------------------------------

namespace {

// hiredis's event hooks for one async context, on an Asio descriptor that
// only borrows the context's socket: hiredis closes it, so the descriptor
// lets go of it (release) when hiredis cleans up, never closing it itself.
// Everything runs on the thread of the io_context. The adapter must be kept
// alive (by whoever attached it) until the context is freed; pending waits
// keep it alive past that by themselves.
class zdarzeniaAsio : public std::enable_shared_from_this<zdarzeniaAsio> {
 public:
  // Null when the socket cannot be watched; the context is then not touched.
  static std::shared_ptr<zdarzeniaAsio> podlacz(redisAsyncContext* ac, asio::io_context& ioc) {
    std::shared_ptr<zdarzeniaAsio> z(new zdarzeniaAsio(ac, ioc));
    boost::system::error_code ec;
    z->fd_.assign(ac->c.fd, ec);
    if (ec) {
      z->ac_ = nullptr;
      return nullptr;
    }
    ac->ev.data = z.get();
    ac->ev.addRead = [](void* p) { ja(p).chce(&zdarzeniaAsio::czytanie_, true); };
    ac->ev.delRead = [](void* p) { ja(p).chce(&zdarzeniaAsio::czytanie_, false); };
    ac->ev.addWrite = [](void* p) { ja(p).chce(&zdarzeniaAsio::pisanie_, true); };
    ac->ev.delWrite = [](void* p) { ja(p).chce(&zdarzeniaAsio::pisanie_, false); };
    // hiredis of this age may clean up twice; odlacz does nothing the second time.
    ac->ev.cleanup = [](void* p) { ja(p).odlacz(); };
    return z;
  }

  ~zdarzeniaAsio() { odlacz(); }

 private:
  struct kierunek {
    asio::posix::stream_descriptor::wait_type typ;
    bool chce = false;   // hiredis wants this event
    bool czeka = false;  // a wait for it is pending
  };

  zdarzeniaAsio(redisAsyncContext* ac, asio::io_context& ioc) : ac_(ac), fd_(ioc) {
    czytanie_.typ = asio::posix::stream_descriptor::wait_read;
    pisanie_.typ = asio::posix::stream_descriptor::wait_write;
  }

  static zdarzeniaAsio& ja(void* p) { return *static_cast<zdarzeniaAsio*>(p); }

  void chce(kierunek zdarzeniaAsio::*k, bool tak) {
    (this->*k).chce = tak;
    czekaj(k);
  }

  // A wait that is no longer wanted stays pending and is ignored when it
  // completes: a descriptor cannot cancel one direction alone.
  void czekaj(kierunek zdarzeniaAsio::*k) {
    kierunek& d = this->*k;
    if (!ac_ || !d.chce || d.czeka) return;
    d.czeka = true;
    fd_.async_wait(d.typ, [self = shared_from_this(), k](const boost::system::error_code& ec) {
      kierunek& d = self.get()->*k;
      d.czeka = false;
      if (ec || !self->ac_ || !d.chce) return;
      if (k == &zdarzeniaAsio::czytanie_)
        redisAsyncHandleRead(self->ac_);
      else
        redisAsyncHandleWrite(self->ac_);
      self->czekaj(k);  // the context may be gone by now; czekaj checks
    });
  }

  void odlacz() {
    ac_ = nullptr;
    if (fd_.is_open()) fd_.release();  // ends pending waits with operation_aborted
  }

  redisAsyncContext* ac_;
  asio::posix::stream_descriptor fd_;
  kierunek czytanie_, pisanie_;
};

// The one call into the in-process counter.
bool wolnoLokalnie(licznikMinutowy& l, std::string_view klucz, int64_t count) {
  return l.sprawdz(klucz, count).wolno;
}

constexpr const char* skrypt =
    "local n = redis.call('INCRBY', KEYS[1], ARGV[2])\n"
    "if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end\n"
    "return n\n";

std::string ms(milliseconds d) { return std::to_string(d.count()) + " ms"; }

// A reply that is not what was asked for, described for the log.
std::string opisOdpowiedzi(const redisReply* r) {
  std::string s = "unexpected answer";
  if (r->type == REDIS_REPLY_ERROR && r->str) {
    s += ": ";
    for (size_t i = 0; i < r->len && i < 120; ++i) {
      const unsigned char c = static_cast<unsigned char>(r->str[i]);
      s.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
  }
  return s;
}

void naStandardowyBlad(const std::string& linia) {
  // One write per line: lines of other threads never interleave with it.
  while (::write(STDERR_FILENO, linia.data(), linia.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- what the connections share -----------------------------------------

struct licznikRedis::Wspolne {
  adresRedis adres;
  int64_t naMin = 0;
  std::shared_ptr<licznikMinutowy> zapas;
  Opcje opcje;
  std::string zycie;  // opcje.zycieKlucza in seconds, as the script's argument
  int polaczen = 0;
  std::atomic<int> gotowych{0};

  std::mutex mu;
  bool zgloszonyBrak = false;  // the last line written said Redis is unavailable

  // A connection stopped counting in Redis, or could not start.
  void brak(const std::string& powod) {
    std::lock_guard<std::mutex> l(mu);
    if (zgloszonyBrak) return;
    zgloszonyBrak = true;
    opcje.dziennik("tarvok-mcp: Redis " + adres.opis() + " unavailable (" + powod +
                   "); counting demo requests in this instance alone until it returns\n");
  }

  // A connection is ready to count in Redis.
  void dziala() {
    std::lock_guard<std::mutex> l(mu);
    if (!zgloszonyBrak) return;
    zgloszonyBrak = false;
    opcje.dziennik("tarvok-mcp: Redis " + adres.opis() +
                   " is back; counting demo requests across instances again\n");
  }

  std::string klucz(std::string_view k) const {
    const auto minuta = std::chrono::floor<std::chrono::minutes>(opcje.zegar());
    std::string s = opcje.prefiks;
    s += std::to_string(minuta.time_since_epoch().count());
    s.push_back(':');
    s += k;
    return s;
  }
};

// ---- one connection, owned by one I/O thread -----------------------------
//
// States: brak (waiting to try again), laczy (resolving, connecting, or the
// handshake: AUTH, SELECT and SCRIPT LOAD in one round trip), gotowe
// (counting). Counts are sent only in gotowe; in any other state they go to
// the in-process counter at once. Every member is touched only on the thread
// that runs ioc. proba numbers the attempts so that a timer or lookup of an
// earlier one does nothing.

struct licznikRedis::Polaczenie : std::enable_shared_from_this<Polaczenie> {
  enum class Stan { brak, laczy, gotowe };

  struct zlecenie {
    std::string klucz;
    int64_t count;  // requests this count stands for
    Gotowe gotowe;
    steady_clock::time_point wyslano;
  };

  Polaczenie(asio::io_context& i, std::shared_ptr<Wspolne> ws)
      : ioc(i), w(std::move(ws)), zegar(i), zegarOdpowiedzi(i), resolver(i),
        przerwa(w->opcje.przerwaMin) {}

  asio::io_context& ioc;
  std::shared_ptr<Wspolne> w;
  asio::steady_timer zegar;  // the deadline of laczy, or the wait of brak
  asio::steady_timer zegarOdpowiedzi;  // the deadline of the oldest count in flight
  bool zegarOdpowiedziCzeka = false;
  asio::ip::tcp::resolver resolver;
  redisAsyncContext* ac = nullptr;
  std::shared_ptr<zdarzeniaAsio> zdarzenia;
  Stan stan = Stan::brak;
  bool pierwsza = true;  // no attempt has ended yet
  bool zamkniete = false;
  uint64_t proba = 0;
  milliseconds przerwa;
  steady_clock::time_point odKiedy;  // when the TCP connection was made
  std::string sha;                   // of the loaded script
  std::deque<zlecenie> wToku;        // counts sent, in the order Redis answers them

  void polacz() {
    if (zamkniete) return;
    stan = Stan::laczy;
    const uint64_t p = ++proba;
    ustawTermin(w->opcje.limitPolaczenia, "no connection within ");
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(w->adres.host, ec);
    if (!ec) {
      polaczZ(ip.to_string());
      return;
    }
    // hiredis would look the name up on this thread and block it; Asio does
    // it on a thread of its own.
    resolver.async_resolve(
        w->adres.host, std::to_string(w->adres.port),
        [self = shared_from_this(), p](const boost::system::error_code& ec,
                                       const asio::ip::tcp::resolver::results_type& wyniki) {
          if (p != self->proba || self->zamkniete) return;
          if (ec || wyniki.empty()) {
            self->porzuc("cannot resolve the host name");
            return;
          }
          self->polaczZ(wyniki.begin()->endpoint().address().to_string());
        });
  }

  void ustawTermin(milliseconds limit, const char* opis) {
    zegar.expires_after(limit);
    zegar.async_wait([self = shared_from_this(), p = proba, limit,
                      opis](const boost::system::error_code& ec) {
      if (ec || p != self->proba || self->stan != Stan::laczy) return;
      self->zerwij(opis + ms(limit));
    });
  }

  void polaczZ(const std::string& ip) {
    redisAsyncContext* c = redisAsyncConnect(ip.c_str(), w->adres.port);
    if (!c) {
      porzuc("out of memory");
      return;
    }
    if (c->err) {
      std::string e = c->errstr ? c->errstr : "cannot connect";
      redisAsyncFree(c);
      porzuc(e);
      return;
    }
    zdarzenia = zdarzeniaAsio::podlacz(c, ioc);
    if (!zdarzenia) {
      redisAsyncFree(c);
      porzuc("cannot watch the socket");
      return;
    }
    ac = c;
    c->data = this;
    redisAsyncSetConnectCallback(c, &naPolaczenie);
    redisAsyncSetDisconnectCallback(c, &naRozlaczenie);
    // Queued now, written as soon as the socket connects: one round trip.
    const adresRedis& a = w->adres;
    if (!a.haslo.empty()) {
      if (a.uzytkownik.empty())
        redisAsyncCommand(c, &naPowitanie, nullptr, "AUTH %b", a.haslo.data(), a.haslo.size());
      else
        redisAsyncCommand(c, &naPowitanie, nullptr, "AUTH %b %b", a.uzytkownik.data(),
                          a.uzytkownik.size(), a.haslo.data(), a.haslo.size());
    }
    if (a.baza != 0) redisAsyncCommand(c, &naPowitanie, nullptr, "SELECT %d", a.baza);
    redisAsyncCommand(c, &naPowitanie, &skryptTag, "SCRIPT LOAD %s", skrypt);
  }

  static inline int skryptTag = 0;

  static Polaczenie& z(const redisAsyncContext* c) { return *static_cast<Polaczenie*>(c->data); }

  static void naPolaczenie(const redisAsyncContext* c, int status) {
    Polaczenie& p = z(c);
    if (status != REDIS_OK) {
      p.utracone(c, c->errstr ? c->errstr : "cannot connect");
      return;
    }
    if (c != p.ac) return;
    p.odKiedy = steady_clock::now();
    p.ustawTermin(p.w->opcje.limitCzasu, "no answer to the handshake within ");
  }

  static void naRozlaczenie(const redisAsyncContext* c, int) {
    z(c).utracone(c, c->errstr && c->err ? c->errstr : "connection closed");
  }

  static void naPowitanie(redisAsyncContext* c, void* odp, void* tag) {
    Polaczenie& p = z(c);
    const auto* r = static_cast<redisReply*>(odp);
    if (!r) {
      p.utracone(c, "connection lost");
      return;
    }
    if (c != p.ac || p.stan != Stan::laczy) return;
    if (tag == &skryptTag) {
      if (r->type == REDIS_REPLY_STRING && r->len == 40)
        p.gotowy(std::string(r->str, r->len));
      else
        p.zerwij(opisOdpowiedzi(r));
      return;
    }
    if (r->type != REDIS_REPLY_STATUS || std::string_view(r->str, r->len) != "OK")
      p.zerwij(opisOdpowiedzi(r));
  }

  void gotowy(std::string s) {
    const milliseconds limit = w->opcje.limitCzasu;
    if (steady_clock::now() - odKiedy > limit) {
      zerwij("no answer to the handshake within " + ms(limit));
      return;
    }
    sha = std::move(s);
    stan = Stan::gotowe;
    ++proba;  // the handshake's deadline is no longer ours
    zegar.cancel();
    pierwsza = false;
    w->dziala();  // before polaczony() can say so: the line comes first
    ++w->gotowych;
  }

  // hiredis reports that context c is gone or going.
  void utracone(const redisAsyncContext* c, const std::string& powod) {
    if (c != ac) return;  // we let it go ourselves and have counted that already
    ac = nullptr;
    porzuc(powod);
  }

  // We give up on the context, which hiredis then frees. From inside one of
  // its callbacks the freeing waits until that callback returns.
  void zerwij(const std::string& powod) {
    redisAsyncContext* c = ac;
    ac = nullptr;
    porzuc(powod);
    if (c) redisAsyncFree(c);  // the counts in flight are answered from the fallback
  }

  // The attempt or the connection is over: report it and try again later.
  void porzuc(const std::string& powod) {
    const bool byl = stan == Stan::gotowe;
    stan = Stan::brak;
    ++proba;
    resolver.cancel();
    if (byl) --w->gotowych;
    if (byl || pierwsza) w->brak(powod);
    pierwsza = false;
    if (zamkniete) return;
    // A connection that held for a while starts the backoff again; one that
    // keeps failing soon after it is made (a Redis too slow, a key that
    // always answers wrong) backs off further each time.
    milliseconds czekaj = przerwa;
    if (byl && steady_clock::now() - odKiedy >= w->opcje.przerwaMaks) czekaj = w->opcje.przerwaMin;
    przerwa = std::min(czekaj * 2, w->opcje.przerwaMaks);
    zegar.expires_after(czekaj);
    zegar.async_wait([self = shared_from_this(), p = proba](const boost::system::error_code& ec) {
      if (ec || p != self->proba || self->stan != Stan::brak) return;
      self->polacz();
    });
  }

  void policz(std::string klucz, int64_t count, Gotowe gotowe) {
    if (stan != Stan::gotowe) {
      gotowe(wolnoLokalnie(*w->zapas, klucz, count));
      return;
    }
    const std::string k = w->klucz(klucz);
    const std::string n = std::to_string(count);
    const char* argv[] = {"EVALSHA", sha.c_str(), "1", k.data(), w->zycie.c_str(), n.c_str()};
    const size_t dl[] = {7, sha.size(), 1, k.size(), w->zycie.size(), n.size()};
    wToku.push_back({std::move(klucz), count, std::move(gotowe), steady_clock::now()});
    if (redisAsyncCommandArgv(ac, &naOdpowiedz, nullptr, 6, argv, dl) != REDIS_OK) {
      zlecenie z = std::move(wToku.back());
      wToku.pop_back();
      zerwij("cannot send a command");
      zZapasu(z);
      return;
    }
    pilnuj();
  }

  static void naOdpowiedz(redisAsyncContext* c, void* odp, void*) {
    Polaczenie& p = z(c);
    if (p.wToku.empty()) return;
    zlecenie zl = std::move(p.wToku.front());
    p.wToku.pop_front();
    if (p.zamkniete) return;
    const auto* r = static_cast<redisReply*>(odp);
    if (!r) {
      p.utracone(c, "connection lost");
    } else if (r->type == REDIS_REPLY_INTEGER && r->integer >= 1) {
      zl.gotowe(p.w->naMin >= r->integer);
      return;
    } else if (c == p.ac) {
      p.zerwij(opisOdpowiedzi(r));
    }
    p.zZapasu(zl);
  }

  void zZapasu(zlecenie& zl) { zl.gotowe(wolnoLokalnie(*w->zapas, zl.klucz, zl.count)); }

  // Keeps one timer on the oldest count in flight. Answers come in order,
  // so when it is answered the timer only moves on to the next one.
  void pilnuj() {
    if (zegarOdpowiedziCzeka || wToku.empty()) return;
    zegarOdpowiedziCzeka = true;
    zegarOdpowiedzi.expires_at(wToku.front().wyslano + w->opcje.limitCzasu);
    zegarOdpowiedzi.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->zegarOdpowiedziCzeka = false;
      if (ec || self->zamkniete || self->wToku.empty()) return;
      if (steady_clock::now() >= self->wToku.front().wyslano + self->w->opcje.limitCzasu) {
        self->zerwij("no answer within " + ms(self->w->opcje.limitCzasu));
        return;
      }
      self->pilnuj();
    });
  }

  void zamknij() {
    zamkniete = true;
    ++proba;
    zegar.cancel();
    zegarOdpowiedzi.cancel();
    resolver.cancel();
    if (stan == Stan::gotowe) --w->gotowych;
    stan = Stan::brak;
    redisAsyncContext* c = ac;
    ac = nullptr;
    if (c) redisAsyncFree(c);  // counts in flight are dropped, see naOdpowiedz
    wToku.clear();
    zdarzenia.reset();
  }
};

// ---- licznikRedis --------------------------------------------------------

licznikRedis::licznikRedis(adresRedis adres, int64_t naMin,
                           std::vector<asio::io_context*> watki,
                           std::shared_ptr<licznikMinutowy> zapas, Opcje opcje)
    : wspolne_(std::make_shared<Wspolne>()) {
  Wspolne& w = *wspolne_;
  w.adres = std::move(adres);
  w.naMin = naMin;
  w.zapas = std::move(zapas);
  w.opcje = std::move(opcje);
  if (!w.opcje.dziennik) w.opcje.dziennik = naStandardowyBlad;
  w.zycie = std::to_string(w.opcje.zycieKlucza.count());
  w.polaczen = static_cast<int>(watki.size());
  for (asio::io_context* ioc : watki) {
    auto p = std::make_shared<Polaczenie>(*ioc, wspolne_);
    polaczenia_.emplace_back(ioc, p);
    asio::post(*ioc, [p] { p->polacz(); });
  }
}

licznikRedis::~licznikRedis() {
  for (auto& [ioc, p] : polaczenia_) p->zamknij();
}

void licznikRedis::policz(asio::io_context& ioc, std::string klucz, Gotowe gotowe, int64_t count) {
  for (auto& [i, p] : polaczenia_)
    if (i == &ioc) {
      p->policz(std::move(klucz), count, std::move(gotowe));
      return;
    }
  gotowe(wolnoLokalnie(*wspolne_->zapas, klucz, count));  // not one of ours: count it here
}

bool licznikRedis::polaczony() const {
  return wspolne_->gotowych.load() == wspolne_->polaczen;
}

}  // namespace tarvok
