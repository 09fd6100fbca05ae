// SPDX-License-Identifier: Apache-2.0
// Prometheus metrics of HTTP mode: what is counted, and its text for a
// scrape (metrics_listener.h serves it).
//
// Counting happens on the I/O threads in the middle of requests, so it must
// not make them wait on one another. Each I/O thread therefore counts into a
// metrykiWatku of its own, whose series are all made at start and held by
// reference: the request path touches only that thread's atomics (and, for a
// histogram, that series' mutex, which only its thread and a scrape take). A
// scrape adds the threads' counts together. Label values come from fixed sets
// (routes, statuses, the dispatcher's methods, the tool names given at start); anything
// else is "unknown", so nothing a caller sends can add a series, and no token,
// address or client name is ever a label.
//
// prometheus-cpp throws on a bad name or label set; nothing thrown leaves
// this module: a series that cannot be made is not counted.
#ifndef TARVOK_METRICS_H_
#define TARVOK_METRICS_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "outcomes.h"

namespace tarvok {

struct rpcResponse;

// The counts of one I/O thread. Every call is cheap and takes no lock that
// another I/O thread takes. It observes its thread's console client.
class metrykiWatku : public ConsoleObserver {
 public:
  ~metrykiWatku() override;
  metrykiWatku(const metrykiWatku&) = delete;
  metrykiWatku& operator=(const metrykiWatku&) = delete;

  // An answer of the MCP listener, czas after the request began.
  void policzZadanie(Trasa t, int status, Odmowa o, std::chrono::nanoseconds czas);

  // A JSON-RPC message answered (a: its answer, null for none). narzedzie is
  // the tool a tools/call named, as the dispatcher read it; null when the
  // message was never dispatched (cut short by the time limit first). A
  // dispatched tools/call counts as a tool call too, czas being its latency.
  void policzWiadomosc(std::string_view metoda, const rpcResponse* a, const std::string* narzedzie,
                       std::chrono::nanoseconds czas);

  // A console request ended; czas is its time on the wire (none for anulowana).
  void policzKonsole(KoniecKonsoli k, std::chrono::microseconds czas);

  // What is in flight now: +1 when it starts, -1 when it ends.
  void polaczenia(int zmiana);
  void zadania(int zmiana);
  void konsola(int zmiana);

  void consoleInFlight(int change) override { konsola(change); }
  void consoleEnded(KoniecKonsoli outcome, std::chrono::microseconds onWire) override {
    policzKonsole(outcome, onWire);
  }

 private:
  friend class metryki;
  // May throw: only metryki::utworz makes one.
  explicit metrykiWatku(const std::vector<std::string>& toolNames);
  struct Serie;
  std::unique_ptr<Serie> s_;
};

// Every thread's counts and the process's own figures, read together by a
// scrape.
class metryki {
 public:
  // The counts for n I/O threads, or why the library refused to make them.
  // toolNames are the tools a tools/call may name, in list order: each is a
  // label value, and any other name counts as "unknown".
  static StatusOr<std::unique_ptr<metryki>> utworz(size_t n,
                                                   const std::vector<std::string>& toolNames);
  ~metryki();

  metrykiWatku& watek(size_t i) { return *watki_[i]; }

  // The text exposition format of everything counted, with the process's
  // figures read now. Safe from any thread, at the same time as counting.
  std::string zbierz() const;

 private:
  metryki() = default;
  struct Proces;
  std::vector<std::unique_ptr<metrykiWatku>> watki_;
  std::unique_ptr<Proces> proces_;
};

}  // namespace tarvok

#endif  // TARVOK_METRICS_H_
