// SPDX-License-Identifier: Apache-2.0
// The demo counter on Redis against a real redis-server on loopback: the URL
// reader, counts shared between instances, and what happens when Redis is
// missing, stops, comes back, is slow or answers wrongly.
//
// Most tests give the in-process fallback a limit of 0, so that an answer
// tells where the count was taken: true only ever comes from Redis, and a
// false is checked against the count Redis holds.
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "demo_redis.h"
#include "fake_service.h"
#include "process.h"
#include "raw_http.h"
#include "redis_server.h"

namespace tarvok {
namespace {

namespace asio = boost::asio;
using testing::RedisServer;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- the URL -------------------------------------------------------------

struct AdresCase {
  const char* url;
  const char* host;
  int port;
  const char* uzytkownik;
  const char* haslo;
  int baza;
  const char* opis;
};

TEST(AdresRedis, ReadsEveryPartAndDefaultsTheRest) {
  const AdresCase cases[] = {
      {"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, "", "", 0, "127.0.0.1:6379/0"},
      {"redis://cache.internal", "cache.internal", 6379, "", "", 0, "cache.internal:6379/0"},
      {"REDIS://cache.internal/", "cache.internal", 6379, "", "", 0, "cache.internal:6379/0"},
      {"redis://:s3cret@10.0.0.5:6380/2", "10.0.0.5", 6380, "", "s3cret", 2, "10.0.0.5:6380/2"},
      {"redis://app:p%40ss%3Aw@redis.internal/15", "redis.internal", 6379, "app", "p@ss:w", 15,
       "redis.internal:6379/15"},
      {"redis://[::1]:7000/3", "::1", 7000, "", "", 3, "[::1]:7000/3"},
  };
  for (const auto& c : cases) {
    const auto a = czytajAdresRedis(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.message();
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->uzytkownik, c.uzytkownik) << c.url;
    EXPECT_EQ(a->haslo, c.haslo) << c.url;
    EXPECT_EQ(a->baza, c.baza) << c.url;
    EXPECT_EQ(a->opis(), c.opis) << c.url;
  }
}

TEST(AdresRedis, RefusesWhatItCannotUseWithoutQuotingThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "not a URL"},
      {"127.0.0.1:6379", "redis://"},
      {"http://:topsecret@h/0", "redis://"},
      {"rediss://:topsecret@h/0", "TLS"},
      {"redis://:topsecret@h:0", "port"},
      {"redis://:topsecret@h:65536", "port"},
      {"redis://:topsecret@h/x", "database"},
      {"redis://:topsecret@h/1/2", "database"},
      {"redis://topsecret@h", "without a password"},
      {"redis://:topsecret@h/0?timeout=1", "query"},
      {"redis://:topsecret@h/0#x", "fragment"},
      {"redis://:topsecret@/0", "host"},
      {"redis://:top secret@h/0", "not a URL"},
  };
  for (const auto& [url, wzmianka] : cases) {
    const auto a = czytajAdresRedis(url);
    const std::string& blad = a.message();
    EXPECT_FALSE(a) << url;
    EXPECT_NE(blad.find(wzmianka), std::string::npos) << url << ": " << blad;
    EXPECT_EQ(blad.find("topsecret"), std::string::npos) << url << ": " << blad;
    EXPECT_EQ(blad.find('\n'), std::string::npos) << url;
  }
}

// ---- one instance of the service, as far as the counter sees it ----------

constexpr int64_t M = 1'700'000'040;  // the first second of a minute
const std::string kMinuta = std::to_string(M / 60);

std::string kluczRedis(const std::string& adres) { return "tarvok:demo:" + kMinuta + ":" + adres; }

licznikRedis::Opcje opcjeTestu() {
  licznikRedis::Opcje o;
  // Generous limits: the suite also runs under ThreadSanitizer on a loaded
  // machine, and no test here is about speed.
  o.limitCzasu = seconds(2);
  o.limitPolaczenia = seconds(2);
  o.przerwaMin = milliseconds(20);
  o.przerwaMaks = milliseconds(100);
  o.zegar = [] { return std::chrono::system_clock::time_point(seconds(M + 30)); };
  return o;
}

// Two I/O threads, each running its own io_context, and a counter on them.
class Instancja {
 public:
  Instancja(const std::string& url, int64_t limitZapasu = 0,
            licznikRedis::Opcje opcje = opcjeTestu()) {
    opcje.dziennik = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      linie_.push_back(l);
    };
    const auto adres = czytajAdresRedis(url);
    EXPECT_TRUE(adres) << adres.message();
    std::vector<asio::io_context*> watki;
    for (auto& i : ioc_) watki.push_back(&i);
    licznik_ = std::make_unique<licznikRedis>(adres ? *adres : adresRedis{}, 30, watki,
                                              nowyLicznik(limitZapasu, opcje.zegar), opcje);
    for (int i = 0; i < 2; ++i)
      watki_[i] = std::thread([this, i] {
        id_[i] = std::this_thread::get_id();
        ioc_[i].run();
      });
  }

  ~Instancja() {
    praca_[0].reset();
    praca_[1].reset();
    for (auto& i : ioc_) i.stop();
    for (auto& t : watki_) t.join();
    licznik_.reset();  // while no io_context runs, before they go
  }

  // One count (of count requests) on I/O thread w; checks that the answer
  // comes once, on that thread.
  bool policz(int w, const std::string& klucz, int64_t count = 1) {
    auto obietnica = std::make_shared<std::promise<bool>>();
    auto wynik = obietnica->get_future();
    asio::post(ioc_[w], [this, w, klucz, obietnica, count] {
      auto razy = std::make_shared<int>(0);
      licznik_->policz(
          ioc_[w], klucz,
          [this, w, obietnica, razy](bool wolno) {
            EXPECT_EQ(std::this_thread::get_id(), id_[w]) << "answered on another thread";
            EXPECT_EQ(++*razy, 1) << "answered twice";
            if (*razy == 1) obietnica->set_value(wolno);
          },
          count);
    });
    if (wynik.wait_for(seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << klucz;
      return false;
    }
    return wynik.get();
  }

  // n counts sent at once on thread w without waiting for each; the number allowed.
  int policzNaraz(int w, const std::string& klucz, int n) {
    auto dozwolone = std::make_shared<std::atomic<int>>(0);
    auto zostalo = std::make_shared<std::atomic<int>>(n);
    auto obietnica = std::make_shared<std::promise<void>>();
    auto koniec = obietnica->get_future();
    asio::post(ioc_[w], [=, this] {
      for (int i = 0; i < n; ++i)
        licznik_->policz(ioc_[w], klucz, [=](bool wolno) {
          if (wolno) ++*dozwolone;
          if (--*zostalo == 0) obietnica->set_value();
        });
    });
    EXPECT_EQ(koniec.wait_for(seconds(20)), std::future_status::ready);
    return dozwolone->load();
  }

  bool czekajNaPolaczenie() {
    const auto koniec = std::chrono::steady_clock::now() + seconds(20);
    while (!licznik_->polaczony()) {
      if (std::chrono::steady_clock::now() > koniec) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
  }

  std::vector<std::string> dziennik() {
    std::lock_guard<std::mutex> g(mu_);
    return linie_;
  }

  int linieZ(const std::string& tekst) {
    int n = 0;
    for (const auto& l : dziennik()) n += l.find(tekst) != std::string::npos;
    return n;
  }

  licznikRedis& licznik() { return *licznik_; }

 private:
  asio::io_context ioc_[2];
  asio::executor_work_guard<asio::io_context::executor_type> praca_[2] = {
      asio::make_work_guard(ioc_[0]), asio::make_work_guard(ioc_[1])};
  std::unique_ptr<licznikRedis> licznik_;
  std::thread watki_[2];
  std::thread::id id_[2];
  std::mutex mu_;
  std::vector<std::string> linie_;
};

const char* kNiedostepny = "unavailable";
const char* kWrocil = "is back";

class DemoRedis : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(redis.start()) << "redis-server did not start"; }
  RedisServer redis;
};

// ---- shared counting ------------------------------------------------------

TEST_F(DemoRedis, TwoInstancesShareOneLimitOfThirtyAMinute) {
  Instancja a(redis.url()), b(redis.url());
  ASSERT_TRUE(a.czekajNaPolaczenie());
  ASSERT_TRUE(b.czekajNaPolaczenie());
  // 15 on each instance, spread over both of their I/O threads.
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(a.policz(i % 2, "203.0.113.7")) << i;
    EXPECT_TRUE(b.policz((i + 1) % 2, "203.0.113.7")) << i;
  }
  EXPECT_FALSE(a.policz(0, "203.0.113.7")) << "the 31st, on the instance that had 15";
  EXPECT_FALSE(b.policz(1, "203.0.113.7")) << "and on the other one";
  EXPECT_EQ(redis.command({"GET", kluczRedis("203.0.113.7")}), "32") << "refused ones count too";
  EXPECT_TRUE(b.policz(0, "198.51.100.1")) << "another address has its own count";
  EXPECT_TRUE(a.dziennik().empty());
}

// A demo batch counts its console-bound messages in one step.
TEST_F(DemoRedis, ABatchCountsAllItsMessagesAtOnce) {
  Instancja a(redis.url()), b(redis.url());
  ASSERT_TRUE(a.czekajNaPolaczenie());
  ASSERT_TRUE(b.czekajNaPolaczenie());
  EXPECT_TRUE(a.policz(0, "203.0.113.8", 29));
  EXPECT_FALSE(b.policz(1, "203.0.113.8", 2)) << "29 and 2 cross the limit of 30";
  EXPECT_EQ(redis.command({"GET", kluczRedis("203.0.113.8")}), "31");
}

TEST_F(DemoRedis, KeysArePrefixedPerMinuteAndAddressAndExpire) {
  Instancja a(redis.url());
  ASSERT_TRUE(a.czekajNaPolaczenie());
  redis.command({"SET", "someone:else", "1"});  // a database shared with others
  const std::string adresy[] = {"203.0.113.7", "2001:db8::1", "", "a b\r\nc\x01"};
  std::string oczekiwane;
  std::vector<std::string> klucze;
  for (const auto& adres : adresy) {
    EXPECT_TRUE(a.policz(0, adres)) << adres;
    klucze.push_back(kluczRedis(adres));
  }
  std::sort(klucze.begin(), klucze.end());
  for (const auto& k : klucze) oczekiwane += (oczekiwane.empty() ? "" : "\n") + k;
  EXPECT_EQ(redis.command({"KEYS", "tarvok:demo:*"}), oczekiwane);
  for (const auto& adres : adresy) {
    const int ttl = std::stoi(redis.command({"TTL", kluczRedis(adres)}));
    EXPECT_GT(ttl, 60) << "outlives its minute";
    EXPECT_LE(ttl, 120);
  }
  EXPECT_EQ(redis.command({"GET", "someone:else"}), "1");
}

TEST_F(DemoRedis, CountsSentTogetherFromBothInstancesAllowExactlyThirty) {
  Instancja a(redis.url()), b(redis.url());
  ASSERT_TRUE(a.czekajNaPolaczenie());
  ASSERT_TRUE(b.czekajNaPolaczenie());
  std::atomic<int> dozwolone{0};
  std::vector<std::thread> t;
  for (Instancja* i : {&a, &b})
    for (int w = 0; w < 2; ++w) t.emplace_back([&, i, w] { dozwolone += i->policzNaraz(w, "x", 100); });
  for (auto& th : t) th.join();
  EXPECT_EQ(dozwolone.load(), 30);
  EXPECT_EQ(redis.command({"GET", kluczRedis("x")}), "400") << "every count went to Redis";
}

TEST(DemoRedisAuth, PasswordAndDatabaseComeFromTheUrlAndThePasswordIsNeverLogged) {
  RedisServer redis({"--requirepass", "pw-7Hq2"});
  ASSERT_TRUE(redis.start());
  const std::string hostPort = "127.0.0.1:" + std::to_string(redis.port());
  {
    Instancja a("redis://:pw-7Hq2@" + hostPort + "/5");
    ASSERT_TRUE(a.czekajNaPolaczenie());
    EXPECT_TRUE(a.policz(0, "k"));
    EXPECT_EQ(redis.command({"GET", kluczRedis("k")}, {{"AUTH", "pw-7Hq2"}, {"SELECT", "5"}}), "1");
    EXPECT_EQ(redis.command({"DBSIZE"}, {{"AUTH", "pw-7Hq2"}}), "0") << "nothing in database 0";
  }
  Instancja zle("redis://:wrong-9Xk4@" + hostPort + "/5", 30);
  EXPECT_TRUE(zle.policz(0, "k")) << "counted in-process";
  const auto koniec = std::chrono::steady_clock::now() + seconds(20);
  while (zle.linieZ(kNiedostepny) == 0 && std::chrono::steady_clock::now() < koniec)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(zle.linieZ(kNiedostepny), 1);
  for (const auto& l : zle.dziennik()) {
    EXPECT_EQ(l.rfind("tarvok-mcp: ", 0), 0u) << l;
    EXPECT_EQ(l.find("wrong-9Xk4"), std::string::npos) << l;
    EXPECT_NE(l.find(hostPort + "/5"), std::string::npos) << l;
  }
}

// ---- faults ----------------------------------------------------------------

TEST(DemoRedisFaults, UnreachableAtStartCountsInProcessAndSaysSoOnce) {
  const int port = testing::freePort();  // nothing listens there
  Instancja a("redis://127.0.0.1:" + std::to_string(port), 30);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(a.policz(i % 2, "k")) << i;
  EXPECT_FALSE(a.policz(0, "k")) << "the in-process counter keeps the limit";
  std::this_thread::sleep_for(milliseconds(300));  // a few reconnect attempts
  EXPECT_EQ(a.linieZ(kNiedostepny), 1);
  EXPECT_EQ(a.dziennik().size(), 1u);
  EXPECT_FALSE(a.licznik().polaczony());
}

TEST_F(DemoRedis, StoppedRedisCountsInProcessUntilItIsBack) {
  Instancja a(redis.url(), 30), b(redis.url(), 30);
  ASSERT_TRUE(a.czekajNaPolaczenie());
  ASSERT_TRUE(b.czekajNaPolaczenie());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(a.policz(i % 2, "k"));
  EXPECT_EQ(redis.command({"GET", kluczRedis("k")}), "10");

  redis.stop();
  // Each instance counts alone, from zero, with the same limit.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(a.policz(i % 2, "k")) << i;
  EXPECT_FALSE(a.policz(0, "k"));
  EXPECT_TRUE(b.policz(1, "k"));
  std::this_thread::sleep_for(milliseconds(300));  // a few failed reconnects
  for (Instancja* i : {&a, &b}) {
    EXPECT_EQ(i->linieZ(kNiedostepny), 1) << "once, not per request or per thread";
    EXPECT_EQ(i->linieZ(kWrocil), 0);
  }

  ASSERT_TRUE(redis.start());  // empty again: no persistence
  ASSERT_TRUE(a.czekajNaPolaczenie());
  ASSERT_TRUE(b.czekajNaPolaczenie());
  for (Instancja* i : {&a, &b}) {
    EXPECT_EQ(i->linieZ(kWrocil), 1);
    EXPECT_EQ(i->dziennik().size(), 2u);
  }
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(a.policz(i % 2, "j")) << i;
    EXPECT_TRUE(b.policz(i % 2, "j")) << i;
  }
  EXPECT_FALSE(b.policz(0, "j"));
  EXPECT_EQ(redis.command({"GET", kluczRedis("j")}), "31") << "shared again";
}

TEST_F(DemoRedis, SlowRedisCountsInProcessPastTheTimeLimit) {
  auto opcje = opcjeTestu();
  // Ten times slower than the limit, and the limit far above a round trip
  // on a loaded machine.
  opcje.limitCzasu = milliseconds(1000);
  Instancja a(redis.url(), 0, opcje);
  ASSERT_TRUE(a.czekajNaPolaczenie());
  EXPECT_TRUE(a.policz(0, "k"));
  ASSERT_EQ(redis.command({"CLIENT", "PAUSE", "10000", "ALL"}), "OK");
  EXPECT_FALSE(a.policz(0, "k")) << "answered by the fallback while Redis is paused";
  EXPECT_EQ(a.linieZ("no answer within 1000 ms"), 1);
  EXPECT_FALSE(a.policz(1, "k")) << "and so is the next count, on the other thread too";
  EXPECT_EQ(a.dziennik().size(), 1u);
  // The way back is that of a Redis that was stopped; the pause outlasts the test.
}

TEST_F(DemoRedis, AnAnswerThatIsNotACountCountsAsUnreachable) {
  const std::vector<std::vector<std::string>> zepsute = {
      {"SET", kluczRedis("tekst"), "not a number"},
      {"RPUSH", kluczRedis("lista"), "x"},
  };
  Instancja a(redis.url());
  for (const auto& polecenie : zepsute) {
    const std::string adres = polecenie[1].substr(polecenie[1].rfind(':') + 1);
    SCOPED_TRACE(adres);
    ASSERT_TRUE(a.czekajNaPolaczenie());
    redis.command(polecenie);
    const size_t przed = a.dziennik().size();
    EXPECT_FALSE(a.policz(0, adres)) << "answered by the fallback";
    const auto linie = a.dziennik();
    ASSERT_EQ(linie.size(), przed + 1);
    EXPECT_NE(linie.back().find("unexpected answer"), std::string::npos) << linie.back();
    ASSERT_TRUE(a.czekajNaPolaczenie());
    EXPECT_TRUE(a.policz(0, "inny")) << "Redis counts again after the reconnect";
    EXPECT_EQ(a.linieZ(kWrocil), a.linieZ(kNiedostepny));
  }
}

TEST_F(DemoRedis, ScriptFlushedUnderTheCounterIsLoadedAgain) {
  Instancja a(redis.url());
  ASSERT_TRUE(a.czekajNaPolaczenie());
  EXPECT_TRUE(a.policz(0, "k"));
  ASSERT_EQ(redis.command({"SCRIPT", "FLUSH"}), "OK");
  a.policz(0, "k");  // NOSCRIPT: one count from the fallback
  ASSERT_TRUE(a.czekajNaPolaczenie());
  EXPECT_TRUE(a.policz(0, "k"));
  EXPECT_TRUE(a.policz(1, "k"));
}

// ---- end to end --------------------------------------------------------------
//
// Two tarvok-mcp binaries in HTTP mode sharing this Redis through
// TARVOK_REDIS_URL.

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class Serwer {
 public:
  Serwer(const std::string& konsola, const std::string& redisUrl) : port_(testing::freePort()) {
    p_ = std::make_unique<testing::Child>(
        std::vector<std::string>{},
        testing::Env{{"TARVOK_HTTP_ADDR", "127.0.0.1:" + std::to_string(port_)},
                     {"TARVOK_URL", konsola},
                     {"TARVOK_DEMO_TOKEN", "demo-token"},
                     {"TARVOK_REDIS_URL", redisUrl}});
    for (int i = 0; i < 500 && !testing::HttpConn(port_).ok(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
  }

  // The status of one ping, with a token or on the demo account.
  int ping(bool token = false) {
    testing::Headers h;
    if (token) h.emplace_back("Authorization", "Bearer tok-1");
    const auto r = testing::fetch(port_, "POST", "/mcp", h, kPing);
    return r ? r->status : 0;
  }

  // Waits for a line of standard error holding tekst, skipping the call log.
  bool czekajNaLinie(const std::string& tekst) {
    const auto koniec = std::chrono::steady_clock::now() + seconds(30);
    while (std::chrono::steady_clock::now() < koniec)
      if (p_->readErrLine(seconds(1)).value_or("").find(tekst) != std::string::npos) return true;
    return false;
  }

 private:
  int port_;
  std::unique_ptr<testing::Child> p_;
};

// The servers count on the real clock: start a counting phase early in a
// minute, so that the minute cannot change under it.
void poczatekMinuty() {
  const auto teraz = std::chrono::system_clock::now().time_since_epoch();
  const auto wMinucie = teraz - std::chrono::floor<std::chrono::minutes>(teraz);
  if (wMinucie > seconds(45)) std::this_thread::sleep_for(std::chrono::minutes(1) - wMinucie);
}

TEST_F(DemoRedis, TwoServersShareTheDemoLimit) {
  testing::FakeService konsola;
  Serwer a(konsola.url(), redis.url()), b(konsola.url(), redis.url());
  std::this_thread::sleep_for(seconds(1));  // both connect to Redis

  poczatekMinuty();
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(a.ping(), 200) << i;
    EXPECT_EQ(b.ping(), 200) << i;
  }
  EXPECT_EQ(a.ping(), 429) << "the 31st, whichever instance gets it";
  EXPECT_EQ(b.ping(), 429);
  EXPECT_EQ(a.ping(true), 200) << "a token is never counted";

  redis.stop();
  for (int i = 0; i < 30; ++i) EXPECT_EQ(a.ping(), 200) << "served, counted alone: " << i;
  EXPECT_EQ(a.ping(), 429);
  EXPECT_TRUE(a.czekajNaLinie("unavailable"));

  ASSERT_TRUE(redis.start());
  EXPECT_TRUE(a.czekajNaLinie("is back"));
  EXPECT_TRUE(b.czekajNaLinie("is back"));
  // Every I/O thread of both reconnects within the longest backoff, 5 s.
  std::this_thread::sleep_for(seconds(6));
  poczatekMinuty();
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(a.ping(), 200) << i;
    EXPECT_EQ(b.ping(), 200) << i;
  }
  EXPECT_EQ(b.ping(), 429) << "shared again";
}

}  // namespace
}  // namespace tarvok
