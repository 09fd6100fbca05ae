// SPDX-License-Identifier: Apache-2.0
// The demo counter on Redis: the URL reader, hiredis driven by Asio, and the
// per-thread connections with their fallback to the in-process counter.
#include "demo_redis.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "ascii.h"
#include "backoff.h"
#include "log.h"
#include "socket_watch.h"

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

// Hands hiredis's event hooks for one async context to a watch on its
// socket. hiredis closes the socket itself; its cleanup hook releases the
// watch first (hiredis of this age may call it twice, which is harmless).
// Null when the socket cannot be watched; the context is then not touched.
// The caller keeps the watch alive until the context is freed.
void changeWish(void* watch, int add, int drop) {
  SocketWatch& w = *static_cast<SocketWatch*>(watch);
  w.want((w.wanted() | add) & ~drop);
}

std::shared_ptr<SocketWatch> watchRedis(redisAsyncContext* ac, asio::io_context& ioc) {
  boost::system::error_code ec;
  auto watch = SocketWatch::create(
      ioc, ac->c.fd,
      [ac](int direction) {
        if (direction == SocketWatch::kRead)
          redisAsyncHandleRead(ac);
        else
          redisAsyncHandleWrite(ac);
      },
      ec);
  if (!watch) return nullptr;
  ac->ev.data = watch.get();
  ac->ev.addRead = [](void* p) { changeWish(p, SocketWatch::kRead, 0); };
  ac->ev.delRead = [](void* p) { changeWish(p, 0, SocketWatch::kRead); };
  ac->ev.addWrite = [](void* p) { changeWish(p, SocketWatch::kWrite, 0); };
  ac->ev.delWrite = [](void* p) { changeWish(p, 0, SocketWatch::kWrite); };
  ac->ev.cleanup = [](void* p) { static_cast<SocketWatch*>(p)->release(); };
  return watch;
}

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
// One explicit state, changed only by moveTo, which does what leaving the
// old state and entering the new one take:
//
//   waiting ─timer─> resolving ─> connecting ─TCP up─> handshake ─> ready
//      ^        (an address skips resolving)  │                 │          │
//      └───────────────── failure ────────────┴─────────────────┴──────────┘
//
// and from any state to closed, for good.
//
// waiting holds the backoff timer; resolving, connecting and handshake share
// the attempt's deadline (limitPolaczenia until the TCP connection is up,
// then limitCzasu for the handshake: AUTH, SELECT and SCRIPT LOAD in one
// round trip). Counts go to Redis only in ready; in any other state they go
// to the in-process counter at once. Every member is touched only on the
// thread that runs ioc. Each move starts a new epoch, so that a timer or a
// lookup armed in an earlier state does nothing; a hiredis callback is known
// to be current by its context being ours.

struct licznikRedis::Connection : std::enable_shared_from_this<Connection> {
  enum class State { waiting, resolving, connecting, handshake, ready, closed };

  struct PendingCount {
    std::string key;
    int64_t count;  // requests this count stands for
    Gotowe done;
    steady_clock::time_point sent;
  };

  Connection(asio::io_context& i, std::shared_ptr<Wspolne> ws)
      : ioc(i), w(std::move(ws)), stateTimer(i), countTimer(i), resolver(i),
        backoff(w->opcje.przerwaMin, w->opcje.przerwaMaks) {}

  asio::io_context& ioc;
  std::shared_ptr<Wspolne> w;
  State state = State::waiting;
  uint64_t epoch = 0;
  asio::steady_timer stateTimer;  // the backoff of waiting, or the attempt's deadline
  asio::steady_timer countTimer;  // the deadline of the oldest count in flight
  bool countTimerArmed = false;
  asio::ip::tcp::resolver resolver;
  redisAsyncContext* ac = nullptr;  // ours in connecting, handshake and ready
  std::shared_ptr<SocketWatch> watch;
  Backoff backoff;
  bool anAttemptEnded = false;  // the first failure is reported even before ready
  steady_clock::time_point attemptStart;
  steady_clock::time_point connectedAt;  // when the TCP connection was made
  std::string sha;                       // of the loaded script
  std::deque<PendingCount> inFlight;     // counts sent, in the order Redis answers them

  // ---- the transitions ----

  // A timer handler that runs only if the state it was armed in still holds.
  template <class F>
  auto inThisState(F f) {
    return [self = shared_from_this(), e = epoch, f](const boost::system::error_code& ec) {
      if (!ec && e == self->epoch) f(*self);
    };
  }

  void moveTo(State next, const std::string& reason = {}) {
    const State was = state;
    if (was == State::closed) return;
    state = next;
    ++epoch;
    stateTimer.cancel();
    resolver.cancel();
    if (was == State::ready) --w->gotowych;
    switch (next) {
      case State::waiting:
        enterWaiting(was, reason);
        break;
      case State::resolving:
      case State::connecting:
        armDeadline(attemptStart + w->opcje.limitPolaczenia, "no connection within ",
                    w->opcje.limitPolaczenia);
        break;
      case State::handshake:
        armDeadline(connectedAt + w->opcje.limitCzasu, "no answer to the handshake within ",
                    w->opcje.limitCzasu);
        break;
      case State::ready:
        anAttemptEnded = true;
        w->dziala();  // before polaczony() can say so: the line comes first
        ++w->gotowych;
        break;
      case State::closed:
        enterClosed();
        break;
    }
  }

  void enterWaiting(State was, const std::string& reason) {
    const bool wasReady = was == State::ready;
    if (wasReady || !anAttemptEnded) w->brak(reason);
    anAttemptEnded = true;
    // A connection that held for a while starts the backoff again; one that
    // keeps failing soon after it is made (a Redis too slow, a key that
    // always answers wrong) backs off further each time.
    if (wasReady && steady_clock::now() - connectedAt >= backoff.longest()) backoff.reset();
    stateTimer.expires_after(backoff.next());
    stateTimer.async_wait(inThisState([](Connection& c) { c.startAttempt(); }));
  }

  void enterClosed() {
    countTimer.cancel();
    redisAsyncContext* c = ac;
    ac = nullptr;
    if (c) redisAsyncFree(c);  // counts in flight are dropped, see onCountReply
    inFlight.clear();
    watch.reset();
  }

  void armDeadline(steady_clock::time_point at, const char* what, milliseconds limit) {
    stateTimer.expires_at(at);
    stateTimer.async_wait(
        inThisState([what, limit](Connection& c) { c.fail(what + ms(limit)); }));
  }

  // The attempt or the connection is over, and hiredis frees the context
  // itself (it reported the end).
  void lost(const redisAsyncContext* c, const std::string& reason) {
    if (c != ac) return;  // we let it go ourselves and have counted that already
    ac = nullptr;
    moveTo(State::waiting, reason);
  }

  // We give up on the attempt or the connection. From inside one of
  // hiredis's callbacks the freeing waits until that callback returns.
  void fail(const std::string& reason) {
    redisAsyncContext* c = ac;
    ac = nullptr;
    moveTo(State::waiting, reason);
    if (c) redisAsyncFree(c);  // the counts in flight are answered from the fallback
  }

  // ---- the attempt ----

  void startAttempt() {
    if (state == State::closed) return;  // closed before its first attempt ran
    attemptStart = steady_clock::now();
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(w->adres.host, ec);
    if (!ec) {
      connectTo(ip.to_string());
      return;
    }
    moveTo(State::resolving);
    // hiredis would look the name up on this thread and block it; Asio does
    // it on a thread of its own.
    resolver.async_resolve(
        w->adres.host, std::to_string(w->adres.port),
        [self = shared_from_this(), e = epoch](const boost::system::error_code& ec,
                                               const asio::ip::tcp::resolver::results_type& r) {
          if (e != self->epoch) return;
          if (ec || r.empty()) {
            self->fail("cannot resolve the host name");
            return;
          }
          self->connectTo(r.begin()->endpoint().address().to_string());
        });
  }

  void connectTo(const std::string& ip) {
    moveTo(State::connecting);
    redisAsyncContext* c = redisAsyncConnect(ip.c_str(), w->adres.port);
    if (!c) {
      fail("out of memory");
      return;
    }
    if (c->err) {
      std::string e = c->errstr ? c->errstr : "cannot connect";
      redisAsyncFree(c);
      fail(e);
      return;
    }
    watch = watchRedis(c, ioc);
    if (!watch) {
      redisAsyncFree(c);
      fail("cannot watch the socket");
      return;
    }
    ac = c;
    c->data = this;
    redisAsyncSetConnectCallback(c, &onConnect);
    redisAsyncSetDisconnectCallback(c, &onDisconnect);
    // Queued now, written as soon as the socket connects: one round trip.
    const adresRedis& a = w->adres;
    if (!a.haslo.empty()) {
      if (a.uzytkownik.empty())
        redisAsyncCommand(c, &onHandshakeReply, nullptr, "AUTH %b", a.haslo.data(),
                          a.haslo.size());
      else
        redisAsyncCommand(c, &onHandshakeReply, nullptr, "AUTH %b %b", a.uzytkownik.data(),
                          a.uzytkownik.size(), a.haslo.data(), a.haslo.size());
    }
    if (a.baza != 0) redisAsyncCommand(c, &onHandshakeReply, nullptr, "SELECT %d", a.baza);
    redisAsyncCommand(c, &onHandshakeReply, &scriptTag, "SCRIPT LOAD %s", skrypt);
  }

  static inline int scriptTag = 0;

  static Connection& of(const redisAsyncContext* c) {
    return *static_cast<Connection*>(c->data);
  }

  static void onConnect(const redisAsyncContext* c, int status) {
    Connection& p = of(c);
    if (status != REDIS_OK) {
      p.lost(c, c->errstr ? c->errstr : "cannot connect");
      return;
    }
    if (c != p.ac) return;
    p.connectedAt = steady_clock::now();
    p.moveTo(State::handshake);
  }

  static void onDisconnect(const redisAsyncContext* c, int) {
    of(c).lost(c, c->errstr && c->err ? c->errstr : "connection closed");
  }

  static void onHandshakeReply(redisAsyncContext* c, void* reply, void* tag) {
    Connection& p = of(c);
    const auto* r = static_cast<redisReply*>(reply);
    if (!r) {
      p.lost(c, "connection lost");
      return;
    }
    if (c != p.ac || p.state != State::handshake) return;
    if (tag == &scriptTag) {
      if (r->type == REDIS_REPLY_STRING && r->len == 40)
        p.handshakeDone(std::string(r->str, r->len));
      else
        p.fail(opisOdpowiedzi(r));
      return;
    }
    if (r->type != REDIS_REPLY_STATUS || std::string_view(r->str, r->len) != "OK")
      p.fail(opisOdpowiedzi(r));
  }

  void handshakeDone(std::string scriptSha) {
    const milliseconds limit = w->opcje.limitCzasu;
    if (steady_clock::now() - connectedAt > limit) {
      fail("no answer to the handshake within " + ms(limit));
      return;
    }
    sha = std::move(scriptSha);
    moveTo(State::ready);
  }

  // ---- counting ----

  void count(std::string key, int64_t n, Gotowe done) {
    if (state != State::ready) {
      done(wolnoLokalnie(*w->zapas, key, n));
      return;
    }
    const std::string k = w->klucz(key);
    const std::string ns = std::to_string(n);
    const char* argv[] = {"EVALSHA", sha.c_str(), "1", k.data(), w->zycie.c_str(), ns.c_str()};
    const size_t len[] = {7, sha.size(), 1, k.size(), w->zycie.size(), ns.size()};
    inFlight.push_back({std::move(key), n, std::move(done), steady_clock::now()});
    if (redisAsyncCommandArgv(ac, &onCountReply, nullptr, 6, argv, len) != REDIS_OK) {
      PendingCount p = std::move(inFlight.back());
      inFlight.pop_back();
      fail("cannot send a command");
      countLocally(p);
      return;
    }
    watchOldestCount();
  }

  static void onCountReply(redisAsyncContext* c, void* reply, void*) {
    Connection& p = of(c);
    if (p.inFlight.empty()) return;
    PendingCount pc = std::move(p.inFlight.front());
    p.inFlight.pop_front();
    if (p.state == State::closed) return;
    const auto* r = static_cast<redisReply*>(reply);
    if (!r) {
      p.lost(c, "connection lost");
    } else if (r->type == REDIS_REPLY_INTEGER && r->integer >= 1) {
      pc.done(p.w->naMin >= r->integer);
      return;
    } else if (c == p.ac) {
      p.fail(opisOdpowiedzi(r));
    }
    p.countLocally(pc);
  }

  void countLocally(PendingCount& p) { p.done(wolnoLokalnie(*w->zapas, p.key, p.count)); }

  // Keeps one timer on the oldest count in flight. Answers come in order,
  // so when it is answered the timer only moves on to the next one.
  void watchOldestCount() {
    if (countTimerArmed || inFlight.empty()) return;
    countTimerArmed = true;
    countTimer.expires_at(inFlight.front().sent + w->opcje.limitCzasu);
    countTimer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->countTimerArmed = false;
      if (ec || self->state == State::closed || self->inFlight.empty()) return;
      if (steady_clock::now() >= self->inFlight.front().sent + self->w->opcje.limitCzasu) {
        self->fail("no answer within " + ms(self->w->opcje.limitCzasu));
        return;
      }
      self->watchOldestCount();
    });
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
  if (!w.opcje.dziennik) w.opcje.dziennik = [](const std::string& line) { writeStderrLine(line); };
  w.zycie = std::to_string(w.opcje.zycieKlucza.count());
  w.polaczen = static_cast<int>(watki.size());
  for (asio::io_context* ioc : watki) {
    auto p = std::make_shared<Connection>(*ioc, wspolne_);
    polaczenia_.emplace_back(ioc, p);
    asio::post(*ioc, [p] { p->startAttempt(); });
  }
}

licznikRedis::~licznikRedis() {
  for (auto& [ioc, p] : polaczenia_) p->moveTo(Connection::State::closed);
}

void licznikRedis::policz(asio::io_context& ioc, std::string klucz, Gotowe gotowe, int64_t count) {
  for (auto& [i, p] : polaczenia_)
    if (i == &ioc) {
      p->count(std::move(klucz), count, std::move(gotowe));
      return;
    }
  gotowe(wolnoLokalnie(*wspolne_->zapas, klucz, count));  // not one of ours: count it here
}

bool licznikRedis::polaczony() const {
  return wspolne_->gotowych.load() == wspolne_->polaczen;
}

}  // namespace tarvok
