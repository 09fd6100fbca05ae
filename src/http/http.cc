// SPDX-License-Identifier: Apache-2.0
// The HTTP service of HTTP mode: its start, stop and end, and the start of
// HTTP mode from the environment.
//
// The parts, each in a module of its own: the listener (http_listener.h)
// accepts and hands each connection to one of the I/O threads
// (http_threads.h), where the connection (http_connection.h) reads its
// requests, has the endpoint (http_endpoint.h) answer them and writes the
// answers. This file owns them all for one run.
//
// A stop (HttpService::shutdown) closes the listener and, on each I/O
// thread, the connections that wait for a request; from then on no
// connection is kept alive after its answer, so the service drains as the
// requests in flight are answered. Each I/O thread keeps the set of its open
// connections for this, and for the time-out answers at the drain time.
#include "http/http.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>

#include "base/ascii.h"
#include "base/build_info.h"
#include "base/environment.h"
#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "http/demo_redis.h"
#include "http/http_connection.h"
#include "http/http_endpoint.h"
#include "http/http_listener.h"
#include "http/http_threads.h"
#include "base/log.h"
#include "http/metrics.h"
#include "http/metrics_listener.h"
#include "console/transfer.h"
#include "base/utf8.h"

namespace tarvok {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What a running service holds. Members are declared in the order in which
// they may be destroyed last first: the contexts end every connection, which
// still counts into the metrics and leaves the service record.
struct HttpService::Running {
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<HttpShared> shared;
  std::unique_ptr<IoThreads> threads;
  // On the first context; destroyed before it.
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<HttpListener> listener;
  std::unique_ptr<MetricsListener> metricsListener;

  std::chrono::seconds drainTime{25};
  int port = 0;

  // The Redis counter goes while the contexts still exist (no thread runs
  // them: start() failed, or wait() has joined the threads).
  ~Running() {
    if (shared) shared->endpoint.redis.reset();
  }
};

HttpService::HttpService(std::unique_ptr<Running> running) : running_(std::move(running)) {}

StatusOr<std::unique_ptr<HttpService>> HttpService::start(const HttpSettings& settings) {
  // Boost and the standard library report a thread or a socket they cannot
  // make by throwing; it ends here as the start's failure.
  try {
    auto running = std::make_unique<Running>();
    running->drainTime = settings.drainTime;
    const unsigned n = ioThreadCount();
    if (!settings.metrics.empty()) {
      auto metrics = Metrics::create(n, nazwyNarzedzi(settings.tools.withToken));
      if (!metrics) return metrics.status();
      running->metrics = std::move(*metrics);
    }
    running->shared.reset(new HttpShared{
        uslugaHTTP{settings.tools, settings.demoToken, nowyLicznik(30)}, settings.trusted,
        settings.idleTimeout, settings.maxConnections, settings.requestTime});
    curlGlobalInit();  // before the I/O threads, whose clients set it up only on a first call
    running->threads = std::make_unique<IoThreads>(n, running->metrics.get(), settings.baza);
    HttpShared& shared = *running->shared;
    IoThreads& threads = *running->threads;
    shared.endpoint.traffic = std::make_shared<HttpTraffic>(settings.maxInFlight);
    shared.endpoint.answers = std::make_shared<AnswerBudget>(settings.maxUnwritten);
    running->acceptor = std::make_unique<tcp::acceptor>(threads.firstContext());
    // Nothing runs yet when listening fails.
    Status listening = listenOn(threads.firstContext(), *running->acceptor, settings.address);
    if (!listening.ok()) return listening;
    if (running->metrics) {
      tcp::acceptor metricsAcceptor(threads.firstContext());
      listening = listenOn(threads.firstContext(), metricsAcceptor, settings.metrics);
      if (!listening.ok()) return listening;
      StatusOr<std::unique_ptr<MetricsListener>> served =
          serveMetrics(threads.firstContext(), metricsAcceptor.release(), *running->metrics);
      if (!served) return served.status();
      running->metricsListener = std::move(*served);
    }
    if (settings.redis)
      shared.endpoint.redis =
          std::make_shared<RedisCounter>(*settings.redis, 30, threads.contexts(),
                                         shared.endpoint.limit, RedisCounter::Options{});
    if (settings.descriptorLimit > 0)
      writeStderrLine("tarvok-mcp: descriptor limit " + std::to_string(settings.descriptorLimit) +
                      " allows " + std::to_string(settings.maxInFlight) + " requests in flight\n");
    error_code ig;
    const tcp::endpoint bound = running->acceptor->local_endpoint(ig);
    shared.endpoint.loopbackOnly = isLoopback(bound.address());
    running->port = bound.port();
    running->listener = std::make_unique<HttpListener>(threads, *running->acceptor, shared);
    running->listener->accept();
    threads.startThreads();
    return std::unique_ptr<HttpService>(new HttpService(std::move(running)));
  } catch (const std::exception& e) {
    return Status::internal(e.what());
  }
}

HttpService::~HttpService() {
  if (running_->shared->life.state() == ServiceLife::State::ended) return;
  stopNow();
  // An owner that wants to know how serving ended asks wait() itself; this
  // only makes sure nothing outlives the object.
  (void)wait();
}

int HttpService::port() const { return running_->port; }

int64_t HttpService::inFlight() const { return running_->shared->endpoint.traffic->inFlight(); }

void HttpService::shutdown() {
  Running& running = *running_;
  // Told while the life's lock is held, so that wait() does not release
  // the threads meanwhile; posting runs nothing here.
  running.shared->life.beginStop([&running] {
    // The listener closes first, so that no new connection is taken while
    // the open ones are told.
    asio::post(running.threads->firstContext(),
               [listener = running.listener.get()] { listener->close(); });
    running.threads->forEachConnection([](HttpConnection& connection) { connection.onStop(); });
  });
}

void HttpService::stopNow() { running_->shared->life.endNow(); }

Status HttpService::wait() {
  Running& running = *running_;
  HttpShared& shared = *running.shared;
  const Status ended = shared.life.awaitEnd(running.drainTime, [&running, &shared] {
    running.threads->forEachConnection([&shared](HttpConnection& connection) {
      if (connection.onDrainTimeUp()) shared.life.cutShortGiven();
    });
  });

  // Serving ends; what is still open is dropped. Nothing may post to the
  // contexts once their threads are gone but the render pool, which is
  // joined before the contexts go.
  running.threads->stop();
  running.threads->join();
  shared.rendering.stop();
  shared.rendering.join();
  // While the contexts exist and no thread runs them.
  running.listener.reset();
  running.acceptor.reset();
  running.metricsListener.reset();
  shared.endpoint.redis.reset();
  running.threads.reset();  // ends every connection and console request left

  shared.life.released();
  return ended;
}

HttpService::StopReport HttpService::report() const { return running_->shared->life.report(); }

int startHTTP(std::string_view address, std::string_view console, ToolCatalogue tools) {
  HttpSettings settings;
  settings.tools = std::move(tools);
  settings.address = address;
  settings.baza = console;
  settings.demoToken = environmentValue("TARVOK_DEMO_TOKEN");
  settings.metrics = environmentValue("TARVOK_METRICS_ADDR");
  StatusOr<TrustedNetworks> networks = readNetworks(environmentValue("TARVOK_TRUSTED_PROXIES"));
  if (!networks) {
    writeStderrLine("tarvok-mcp: TARVOK_TRUSTED_PROXIES: " + networks.message() + "\n");
    return 2;
  }
  settings.trusted = std::move(*networks);
  // A whole-number setting: its value, the fallback when unset, or what is
  // wanted when it is set to anything else.
  const auto whole = [](const char* name, int64_t lo, int64_t hi, const char* unit,
                            int64_t fallback) -> StatusOr<int64_t> {
    const std::string v = environmentValue(name);
    if (v.empty()) return fallback;
    StatusOr<int64_t> n = decimalIn(v, lo, hi);
    if (!n)
      return Status::invalidArgument(std::string("tarvok-mcp: ") + name + ": want whole " + unit +
                                     " from " + std::to_string(lo) + " to " + std::to_string(hi));
    return n;
  };
  const auto unusable = [](const Status& s) {
    writeStderrLine(s.message() + "\n");
    return 2;
  };
  const auto idle = whole("TARVOK_IDLE_SECONDS", 1, 86400, "seconds", settings.idleTimeout.count());
  if (!idle) return unusable(idle.status());
  settings.idleTimeout = std::chrono::seconds(*idle);
  const auto buffer =
      whole("TARVOK_ANSWER_BUFFER_MB", 1, 1048576, "MiB", settings.maxUnwritten >> 20);
  if (!buffer) return unusable(buffer.status());
  settings.maxUnwritten = *buffer << 20;
  if (const std::string url = environmentValue("TARVOK_REDIS_URL"); !url.empty()) {
    StatusOr<RedisAddress> redis = readRedisAddress(url);
    if (!redis) {
      writeStderrLine("tarvok-mcp: TARVOK_REDIS_URL " + redis.message() + "\n");
      return 2;
    }
    settings.redis = std::move(*redis);
  }
  const auto drain = whole("TARVOK_DRAIN_SECONDS", 0, 3600, "seconds", settings.drainTime.count());
  if (!drain) return unusable(drain.status());
  settings.drainTime = std::chrono::seconds(*drain);

  std::string line = "tarvok-mcp ";
  line.append(wersja).append(": HTTP na ").append(address).append(", konsola ").append(console);
  line.append(", konto demo: ").append(settings.demoToken.empty() ? "false" : "true").append("\n");
  writeStderrLine(line);

  const DescriptorBudget budget = raiseFileLimit(mayMultiplex(console));
  settings.maxInFlight = budget.inFlight;
  settings.maxConnections = budget.connections;
  settings.descriptorLimit = budget.limit;

  // From here SIGTERM and SIGINT ask for a stop; one that comes while the
  // service starts waits in the set. The set's handler only wakes its own
  // thread, which does the rest outside signal context.
  asio::io_context signalContext(1);
  asio::signal_set signals(signalContext, SIGTERM, SIGINT);
  auto started = HttpService::start(settings);
  if (!started) {
    writeStderrLine("tarvok-mcp: " + started.message() + "\n");
    return 1;
  }
  HttpService& service = **started;
  int seen = 0;
  std::function<void(const error_code&, int)> onSignal = [&](const error_code& ec, int number) {
    if (ec) return;  // serving has ended
    if (++seen == 1) {
      service.shutdown();
      signals.async_wait(onSignal);
      return;
    }
    // The operator insists. As the first process of a container the
    // default action of a signal would be ignored, so the process exits.
    writeStderrLine("tarvok-mcp: second signal: ending at once; requests in flight: " +
                    std::to_string(service.inFlight()) + "\n");
    std::_Exit(128 + number);
  };
  signals.async_wait(onSignal);
  std::thread signalThread([&signalContext] { signalContext.run(); });
  const Status ended = service.wait();
  asio::post(signalContext, [&signals] { signals.cancel(); });
  signalThread.join();
  if (!ended.ok()) {
    writeStderrLine("tarvok-mcp: " + ended.message() + "\n");
    return 1;
  }
  const HttpService::StopReport r = service.report();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", static_cast<double>(r.took.count()) / 1000);
  writeStderrLine("tarvok-mcp: stopped; requests drained: " + std::to_string(r.drained) +
                  ", of them timed out: " + std::to_string(r.cutShort) + "; drain took " + took +
                  " s\n");
  return 0;
}

}  // namespace tarvok
