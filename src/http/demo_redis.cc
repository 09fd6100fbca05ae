// SPDX-License-Identifier: Apache-2.0
// The demo counter on Redis: the URL reader, hiredis driven by Asio, and the
// per-thread connections with their fallback to the in-process counter.
#include "http/demo_redis.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "base/ascii.h"
#include "base/backoff.h"
#include "base/log.h"
#include "base/mutex.h"
#include "net/deadline.h"
#include "net/socket_watch.h"

namespace tarvok {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ---- the URL -------------------------------------------------------------

std::string RedisAddress::description() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" +
         std::to_string(database);
}

namespace {

class UrlParts {
 public:
  UrlParts() : u_(curl_url()) {}
  ~UrlParts() { curl_url_cleanup(u_); }
  UrlParts(const UrlParts&) = delete;
  UrlParts& operator=(const UrlParts&) = delete;

  bool set(const std::string& url) {
    return u_ &&
           curl_url_set(u_, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  // The part, percent-decoded when decode; nullopt when the URL has none.
  std::optional<std::string> part(CURLUPart co, bool decode = false) const {
    char* v = nullptr;
    if (curl_url_get(u_, co, &v, decode ? CURLU_URLDECODE : 0) != CURLUE_OK || !v)
      return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  }

 private:
  CURLU* u_;
};

}  // namespace

StatusOr<RedisAddress> readRedisAddress(std::string_view url) {
  const auto bad = [](std::string m) { return Status::invalidArgument(std::move(m)); };
  constexpr const char* kShape = "redis://[[user]:password@]host[:port][/db]";
  UrlParts u;
  if (url.find_first_of(" \t\r\n") != std::string_view::npos || !u.set(std::string(url)))
    return bad(std::string("is not a URL of the form ") + kShape);
  const std::string scheme = lowerAscii(u.part(CURLUPART_SCHEME).value_or(""));
  if (scheme == "rediss")
    return bad("rediss:// (TLS) is not supported; use redis:// over a private network");
  if (scheme != "redis") return bad(std::string("must have the form ") + kShape);
  if (u.part(CURLUPART_QUERY) || u.part(CURLUPART_FRAGMENT))
    return bad("takes no query and no fragment");

  RedisAddress a;
  a.host = u.part(CURLUPART_HOST).value_or("");
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']')
    a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) return bad("has no host");
  if (const auto port = u.part(CURLUPART_PORT)) {
    const StatusOr<int64_t> n = decimalIn(*port, 1, 65535);
    if (!n) return bad("has a port that is not a number from 1 to 65535");
    a.port = static_cast<int>(*n);
  }
  a.user = u.part(CURLUPART_USER, true).value_or("");
  a.password = u.part(CURLUPART_PASSWORD, true).value_or("");
  if (!a.user.empty() && a.password.empty())
    return bad(
        "names a user without a password; write redis://:password@host for a password alone");
  std::string_view path;
  const std::string s = u.part(CURLUPART_PATH).value_or("");
  path = s;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty()) {
    const StatusOr<int64_t> n = decimalIn(path, 0, 1'000'000);
    if (!n) return bad("has a path that is not a database number");
    a.database = static_cast<int>(*n);
  }
  return a;
}

// ---- hiredis on Asio -----------------------------------------------------

namespace {

// Hands hiredis's event hooks for one async context to a watch on its
// socket. hiredis closes the socket itself; its cleanup hook releases the
// watch first (hiredis of this age may call it twice, which is harmless).
// Refused when the socket cannot be watched; the context is then not
// touched. The caller keeps the watch alive until the context is freed.
void changeWish(void* watch, int add, int drop) {
  SocketWatch& w = *static_cast<SocketWatch*>(watch);
  w.want((w.wanted() | add) & ~drop);
}

StatusOr<std::shared_ptr<SocketWatch>> watchRedis(redisAsyncContext* ac, asio::io_context& ioc) {
  StatusOr<std::shared_ptr<SocketWatch>> created =
      SocketWatch::create(ioc, ac->c.fd, [ac](int direction) {
        if (direction == SocketWatch::kRead)
          redisAsyncHandleRead(ac);
        else
          redisAsyncHandleWrite(ac);
      });
  if (!created) return created;
  std::shared_ptr<SocketWatch> watch = std::move(*created);
  ac->ev.data = watch.get();
  ac->ev.addRead = [](void* p) { changeWish(p, SocketWatch::kRead, 0); };
  ac->ev.delRead = [](void* p) { changeWish(p, 0, SocketWatch::kRead); };
  ac->ev.addWrite = [](void* p) { changeWish(p, SocketWatch::kWrite, 0); };
  ac->ev.delWrite = [](void* p) { changeWish(p, 0, SocketWatch::kWrite); };
  ac->ev.cleanup = [](void* p) { static_cast<SocketWatch*>(p)->release(); };
  return watch;
}

// The one call into the in-process counter.
bool allowedLocally(licznikMinutowy& l, std::string_view key, int64_t count) {
  return l.check(key, count).wolno;
}

constexpr const char* kCountScript =
    "local n = redis.call('INCRBY', KEYS[1], ARGV[2])\n"
    "if n == 1 then redis.call('EXPIRE', KEYS[1], ARGV[1]) end\n"
    "return n\n";

std::string ms(milliseconds d) { return std::to_string(d.count()) + " ms"; }

// A reply that is not what was asked for, described for the log.
std::string answerDescription(const redisReply* r) {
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

struct RedisCounter::Shared {
  // Constant after construction.
  RedisAddress address;
  int64_t naMin = 0;
  std::shared_ptr<licznikMinutowy> headroom;
  Options options;
  std::string lifetime;  // options.keyLifetime in seconds, as the script's argument
  int connections = 0;

  // Any thread, without the lock.
  std::atomic<int> readyCount{0};

  Mutex mu;
  // Guarded by mu.
  bool reportedMissing GUARDED_BY(mu) = false;  // the last line written said Redis is unavailable

  // A connection stopped counting in Redis, or could not start.
  void markDown(const std::string& reason) EXCLUDES(mu) {
    MutexLock l(mu);
    if (reportedMissing) return;
    reportedMissing = true;
    options.diagnostics("tarvok-mcp: Redis " + address.description() + " unavailable (" + reason +
                        "); counting demo requests in this instance alone until it returns\n");
  }

  // A connection is ready to count in Redis. The line that says Redis is
  // back waits for the last of them: until then a request on another
  // thread is still counted in this instance alone. It goes out before
  // connected() can say so.
  void becameReady() EXCLUDES(mu) {
    MutexLock l(mu);
    if (reportedMissing && readyCount.load() + 1 == connections) {
      reportedMissing = false;
      options.diagnostics("tarvok-mcp: Redis " + address.description() +
                          " is back; counting demo requests across instances again\n");
    }
    ++readyCount;
  }

  std::string key(std::string_view k) const {
    const auto minute = std::chrono::floor<std::chrono::minutes>(options.clock());
    std::string s = options.prefix;
    s += std::to_string(minute.time_since_epoch().count());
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
// Each state has one deadline (deadline.h), and what its coming means is
// onDeadline's: waiting's is the end of the backoff; resolving, connecting
// and handshake share the attempt's (connectionLimit until the TCP
// connection is up, then timeLimit for the handshake: AUTH, SELECT and
// SCRIPT LOAD in one round trip); ready's is the oldest count's in flight.
// Counts go to Redis only in ready; in any other state they go to the
// in-process counter at once. Every member is touched only on the thread
// that runs ioc. Each move starts a new epoch of the deadline, so that a
// deadline or a lookup of an earlier state does nothing; a hiredis callback
// is known to be current by its context being ours.

struct RedisCounter::Connection : std::enable_shared_from_this<Connection> {
  enum class State { waiting, resolving, connecting, handshake, ready, closed };

  struct PendingCount {
    std::string key;
    int64_t count;  // requests this count stands for
    CountDone done;
    steady_clock::time_point sent;
  };

  Connection(asio::io_context& i, std::shared_ptr<Shared> ws)
      : ioc(i), w(std::move(ws)), deadline(i.get_executor(), [this] { onDeadline(); }),
        resolver(i), backoff(w->options.pauseMin, w->options.pauseMax) {}

  asio::io_context& ioc;
  std::shared_ptr<Shared> w;
  State state = State::waiting;
  Deadline deadline;  // the state's, and the guard of its lookup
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

  void moveTo(State next, const std::string& reason = {}) {
    const State was = state;
    if (was == State::closed) return;
    state = next;
    deadline.newEpoch();
    resolver.cancel();
    if (was == State::ready) --w->readyCount;
    switch (next) {
      case State::waiting:
        enterWaiting(was, reason);
        break;
      case State::resolving:
      case State::connecting:
        setDeadline(attemptStart + w->options.connectionLimit);
        break;
      case State::handshake:
        setDeadline(connectedAt + w->options.timeLimit);
        break;
      case State::ready:
        anAttemptEnded = true;
        w->becameReady();
        break;
      case State::closed:
        enterClosed();
        break;
    }
  }

  void enterWaiting(State was, const std::string& reason) {
    const bool wasReady = was == State::ready;
    if (wasReady || !anAttemptEnded) w->markDown(reason);
    anAttemptEnded = true;
    // A connection that held for a while starts the backoff again; one that
    // keeps failing soon after it is made (a Redis too slow, a key that
    // always answers wrong) backs off further each time.
    if (wasReady && steady_clock::now() - connectedAt >= backoff.longest()) backoff.reset();
    setDeadline(steady_clock::now() + backoff.next());
  }

  void enterClosed() {
    deadline.cancel();
    redisAsyncContext* c = ac;
    ac = nullptr;
    if (c) redisAsyncFree(c);  // counts in flight are dropped, see onCountReply
    inFlight.clear();
    watch.reset();
  }

  void setDeadline(steady_clock::time_point at) { deadline.set(at, shared_from_this()); }

  // The current state's deadline has come.
  void onDeadline() {
    switch (state) {
      case State::waiting:
        return startAttempt();
      case State::resolving:
      case State::connecting:
        return fail("no connection within " + ms(w->options.connectionLimit));
      case State::handshake:
        return fail("no answer to the handshake within " + ms(w->options.timeLimit));
      case State::ready:
        return fail("no answer within " + ms(w->options.timeLimit));
      case State::closed:
        return;
    }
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
    const auto ip = asio::ip::make_address(w->address.host, ec);
    if (!ec) {
      connectTo(ip.to_string());
      return;
    }
    moveTo(State::resolving);
    // hiredis would look the name up on this thread and block it; Asio does
    // it on a thread of its own.
    resolver.async_resolve(
        w->address.host, std::to_string(w->address.port),
        deadline.guard([self = shared_from_this()](
                           const boost::system::error_code& ec,
                           const asio::ip::tcp::resolver::results_type& r) {
          if (ec || r.empty()) {
            self->fail("cannot resolve the host name");
            return;
          }
          self->connectTo(r.begin()->endpoint().address().to_string());
        }));
  }

  void connectTo(const std::string& ip) {
    moveTo(State::connecting);
    redisAsyncContext* c = redisAsyncConnect(ip.c_str(), w->address.port);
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
    StatusOr<std::shared_ptr<SocketWatch>> watched = watchRedis(c, ioc);
    if (!watched) {
      redisAsyncFree(c);
      fail(watched.message());
      return;
    }
    watch = std::move(*watched);
    ac = c;
    c->data = this;
    redisAsyncSetConnectCallback(c, &onConnect);
    redisAsyncSetDisconnectCallback(c, &onDisconnect);
    // Queued now, written as soon as the socket connects: one round trip.
    const RedisAddress& a = w->address;
    if (!a.password.empty()) {
      if (a.user.empty())
        redisAsyncCommand(c, &onHandshakeReply, nullptr, "AUTH %b", a.password.data(),
                          a.password.size());
      else
        redisAsyncCommand(c, &onHandshakeReply, nullptr, "AUTH %b %b", a.user.data(),
                          a.user.size(), a.password.data(), a.password.size());
    }
    if (a.database != 0) redisAsyncCommand(c, &onHandshakeReply, nullptr, "SELECT %d", a.database);
    redisAsyncCommand(c, &onHandshakeReply, &scriptTag, "SCRIPT LOAD %s", kCountScript);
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
        p.fail(answerDescription(r));
      return;
    }
    if (r->type != REDIS_REPLY_STATUS || std::string_view(r->str, r->len) != "OK")
      p.fail(answerDescription(r));
  }

  void handshakeDone(std::string scriptSha) {
    const milliseconds limit = w->options.timeLimit;
    if (steady_clock::now() - connectedAt > limit) {
      fail("no answer to the handshake within " + ms(limit));
      return;
    }
    sha = std::move(scriptSha);
    moveTo(State::ready);
  }

  // ---- counting ----

  void count(std::string key, int64_t n, CountDone done) {
    if (state != State::ready) {
      done(allowedLocally(*w->headroom, key, n));
      return;
    }
    const std::string k = w->key(key);
    const std::string ns = std::to_string(n);
    const char* argv[] = {"EVALSHA", sha.c_str(), "1", k.data(), w->lifetime.c_str(), ns.c_str()};
    const size_t len[] = {7, sha.size(), 1, k.size(), w->lifetime.size(), ns.size()};
    inFlight.push_back({std::move(key), n, std::move(done), steady_clock::now()});
    if (redisAsyncCommandArgv(ac, &onCountReply, nullptr, 6, argv, len) != REDIS_OK) {
      PendingCount p = std::move(inFlight.back());
      inFlight.pop_back();
      fail("cannot send a command");
      countLocally(p);
      return;
    }
    if (inFlight.size() == 1) watchOldestCount();
  }

  static void onCountReply(redisAsyncContext* c, void* reply, void*) {
    Connection& p = of(c);
    if (p.inFlight.empty()) return;
    PendingCount pc = std::move(p.inFlight.front());
    p.inFlight.pop_front();
    if (p.state == State::closed) return;
    if (p.state == State::ready) p.watchOldestCount();
    const auto* r = static_cast<redisReply*>(reply);
    if (!r) {
      p.lost(c, "connection lost");
    } else if (r->type == REDIS_REPLY_INTEGER && r->integer >= 1) {
      pc.done(p.w->naMin >= r->integer);
      return;
    } else if (c == p.ac) {
      p.fail(answerDescription(r));
    }
    p.countLocally(pc);
  }

  void countLocally(PendingCount& p) { p.done(allowedLocally(*w->headroom, p.key, p.count)); }

  // In ready, the deadline is the oldest count's in flight. Answers come in
  // order, so when it is answered the deadline only moves on to the next.
  void watchOldestCount() {
    if (inFlight.empty()) return deadline.clear();
    setDeadline(inFlight.front().sent + w->options.timeLimit);
  }
};

// ---- RedisCounter --------------------------------------------------------

RedisCounter::RedisCounter(RedisAddress address, int64_t naMin,
                           std::vector<asio::io_context*> threads,
                           std::shared_ptr<licznikMinutowy> headroom, Options options)
    : shared_(std::make_shared<Shared>()) {
  Shared& w = *shared_;
  w.address = std::move(address);
  w.naMin = naMin;
  w.headroom = std::move(headroom);
  w.options = std::move(options);
  if (!w.options.diagnostics)
    w.options.diagnostics = [](const std::string& line) { writeStderrLine(line); };
  w.lifetime = std::to_string(w.options.keyLifetime.count());
  w.connections = static_cast<int>(threads.size());
  for (asio::io_context* ioc : threads) {
    auto p = std::make_shared<Connection>(*ioc, shared_);
    connections_.emplace_back(ioc, p);
    asio::post(*ioc, [p] { p->startAttempt(); });
  }
}

RedisCounter::~RedisCounter() {
  for (auto& [ioc, p] : connections_) p->moveTo(Connection::State::closed);
}

void RedisCounter::tally(asio::io_context& ioc, std::string key, CountDone done, int64_t count) {
  for (auto& [i, p] : connections_)
    if (i == &ioc) {
      p->count(std::move(key), count, std::move(done));
      return;
    }
  done(allowedLocally(*shared_->headroom, key, count));  // not one of ours: count it here
}

bool RedisCounter::connected() const {
  return shared_->readyCount.load() == shared_->connections;
}

}  // namespace tarvok
