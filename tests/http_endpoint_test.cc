// SPDX-License-Identifier: Apache-2.0
// The endpoint's dispatch in process: one I/O thread with its asynchronous
// console client, a fake console on loopback, and the two ways a request can
// be cut short (its time is up, its client is gone), which end to end would
// take a minute to reach.
#include "http_endpoint.h"

#include <future>
#include <thread>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "client_async.h"
#include "fake_service.h"

namespace tarvok {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeService;
using testing::Reply;

// Runs requests through uslugaHTTP::poTresci with a real event loop but no listening socket. The
// fixture keeps the loop on its own thread, and test code reaches the console client and the
// running request by posting to that thread. A request's answer comes back through a callback that
// fills a promise, which the test thread waits on. Most tests delay the fake console's reply so
// that a call is surely in flight when the test ends it. The last test needs no loop and checks
// the admission bounds by themselves.
const std::string kSites = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tarvok_sites"}})";
const std::string kPing1 = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
const std::string kPing3 = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
const std::string kNote = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class Endpoint : public ::testing::Test {
 protected:
  // The work guard exists before the thread starts, so ioc_.run() does not return while the queue
  // is still empty. This relies on ioc_, work_ and thread_ being declared in that order.
  Endpoint() : work_(ioc_.get_executor()), thread_([this] { ioc_.run(); }) {
    u_.baza = console.url();
    u_.limit = nowyLicznik(30);
  }
  // The order matters: the client is destroyed on the I/O thread while the loop still runs, then
  // the guard is released so that run() can return, and only then can join() finish.
  ~Endpoint() override {
    run([this] { konsola_.reset(); });
    work_.reset();
    thread_.join();
  }

  // Runs f on the I/O thread and waits for it.
  template <class F>
  void run(F f) {
    // The lambda may capture locals by reference because this call does not return until it has
    // run. Calling run() from the I/O thread itself would block forever, as the posted work could
    // not start.
    std::promise<void> done;
    boost::asio::post(ioc_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Starts a request on the I/O thread; its answer arrives in `answer`.
  void start(const std::string& body) {
    // The null third field means no render pool. The callback may fire only once per test: setting
    // the promise a second time would throw on the I/O thread.
    run([&] {
      konsola_ = std::make_unique<klientAsync>(ioc_);
      obsluga_ = u_.poTresci(zadanieHTTP{}, dostep{"tok", false}, body, {ioc_, *konsola_, nullptr},
                             [this](odpowiedzHTTP o) { answer_.set_value(std::move(o)); });
    });
  }

  void waitForConsoleRequests(size_t n) {
    for (const auto end = std::chrono::steady_clock::now() + seconds(60);
         console.requests().size() < n && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(milliseconds(5));
    // The count must match exactly, so one request too many fails as well. A failed ASSERT here
    // leaves only this helper, and the test body goes on.
    ASSERT_EQ(console.requests().size(), n);
  }

  size_t transfersInFlight() {
    size_t n = 0;
    run([&] { n = konsola_->wToku(); });
    return n;
  }

  FakeService console;
  uslugaHTTP u_;
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<klientAsync> konsola_;
  std::shared_ptr<Obsluga> obsluga_;
  std::promise<odpowiedzHTTP> answer_;
};

TEST_F(Endpoint, TimeUpAnswersWhatIsDoneAndMarksTheRest) {
  console.on("/console/v1/sites", Reply{200, R"({"sites":[]})", seconds(30)});
  // The first ping is done at once, the sites call hangs on the console, and the second ping waits
  // behind it. The notification has no id and gets no entry in the answer.
  start("[" + kPing1 + "," + kSites + "," + kPing3 + "," + kNote + "]");
  waitForConsoleRequests(1);
  EXPECT_EQ(transfersInFlight(), 1u);
  run([&] { obsluga_->terminMinal(); });
  auto got = answer_.get_future();
  // Ten seconds is well below the console's delay of thirty, so an answer in this time cannot come
  // from the console's reply.
  ASSERT_EQ(got.wait_for(seconds(10)), std::future_status::ready);
  const odpowiedzHTTP o = got.get();
  EXPECT_EQ(o.status, 200);
  const std::string late = R"("error":{"code":-32005,"message":"the request ran out of time before this message was answered"}})";
  EXPECT_EQ(o.tresc, R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,)" + late +
                         R"(,{"jsonrpc":"2.0","id":3,)" + late + "]\n");
  EXPECT_EQ(transfersInFlight(), 0u) << "the console request is cancelled";
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(console.requests().size(), 1u) << "nothing more is dispatched";
}

TEST_F(Endpoint, TimeUpWithNothingDoneIs503) {
  console.on("/console/v1/sites", Reply{200, R"({"sites":[]})", seconds(30)});
  start(kSites);
  waitForConsoleRequests(1);
  run([&] { obsluga_->terminMinal(); });
  auto got = answer_.get_future();
  ASSERT_EQ(got.wait_for(seconds(10)), std::future_status::ready);
  const odpowiedzHTTP o = got.get();
  EXPECT_EQ(o.status, 503);
  // A single message is answered with a bare object, not an array of one.
  EXPECT_EQ(o.tresc, R"({"jsonrpc":"2.0","id":2,"error":{"code":-32005,"message":"the request ran out of time before this message was answered"}})"
                     "\n");
}

TEST_F(Endpoint, ClientGoneCancelsAndAnswersNothing) {
  console.on("/console/v1/sites", Reply{200, R"({"sites":[]})", seconds(30)});
  // Only the first of the two calls has reached the console when the client goes, so a count still
  // at 1 shows that the second was not sent afterwards.
  start("[" + kSites + "," + kSites + "]");
  waitForConsoleRequests(1);
  run([&] { obsluga_->przerwij(); });
  EXPECT_EQ(transfersInFlight(), 0u);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(console.requests().size(), 1u);
  EXPECT_EQ(answer_.get_future().wait_for(milliseconds(0)), std::future_status::timeout);
}

TEST_F(Endpoint, BigAnswersRenderOffTheIoThreadAndComeBackInOrder) {
  // A sites list of ~600 kB: past the size that renders on the pool.
  std::string sites = R"({"sites":[)";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) sites += ',';
    sites += R"({"site":{"id":"s-)" + std::to_string(i) +
             R"(","host":"shop.example","app":"woocommerce"},"server_name":"web-1","stats":{"requests":1}})";
  }
  sites += "]}";
  console.on("/console/v1/sites", Reply{200, sites});
  boost::asio::thread_pool pool(1);
  // start() is not used here because it passes no pool.
  run([&] {
    konsola_ = std::make_unique<klientAsync>(ioc_);
    obsluga_ = u_.poTresci(zadanieHTTP{}, dostep{"tok", false}, "[" + kSites + "," + kPing3 + "]",
                           {ioc_, *konsola_, &pool},
                           [this](odpowiedzHTTP o) { answer_.set_value(std::move(o)); });
  });
  auto got = answer_.get_future();
  ASSERT_EQ(got.wait_for(seconds(20)), std::future_status::ready);
  const odpowiedzHTTP o = got.get();
  EXPECT_EQ(o.status, 200);
  EXPECT_NE(o.tresc.find("s-3999"), std::string::npos);
  // The closing bracket is part of the match: the ping must be the last element, although it needs
  // no rendering on the pool and could be ready first.
  EXPECT_NE(o.tresc.find(R"({"jsonrpc":"2.0","id":3,"result":{}}])"), std::string::npos);
  pool.join();
}

TEST(Ruch, BoundsPerCallerAndForTheProcess) {
  // Three requests for the process, two for one caller. An empty result means admitted; otherwise
  // it holds the refusal to send. The refused third "a" takes no room, so "b" gets the last place
  // and "c" finds the process full.
  ruchHTTP r(3, 2);
  EXPECT_FALSE(r.przyjmij("a"));
  EXPECT_FALSE(r.przyjmij("a"));
  const auto perCaller = r.przyjmij("a");
  ASSERT_TRUE(perCaller);
  EXPECT_EQ(perCaller->status, 429);
  EXPECT_EQ(*perCaller->naglowek("Retry-After"), "1");
  EXPECT_NE(perCaller->tresc.find("-32003"), std::string::npos);
  EXPECT_FALSE(r.przyjmij("b")) << "another caller is not held back by a's bound";
  const auto busy = r.przyjmij("c");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(*busy->naglowek("Retry-After"), "1");
  EXPECT_NE(busy->tresc.find("-32004"), std::string::npos);
  r.zwolnij("a");
  EXPECT_FALSE(r.przyjmij("c"));
  r.zwolnij("b");
  EXPECT_FALSE(r.przyjmij("a")) << "a's bound counts what a has in flight now";
}

}  // namespace
}  // namespace tarvok
