// SPDX-License-Identifier: Apache-2.0
// Prometheus metrics of HTTP mode: what is counted, and its text for a
// scrape (metrics_listener.h serves it).
//
// Counting happens on the I/O threads in the middle of requests, so it must
// not make them wait on one another. Each I/O thread therefore counts into a
// ThreadMetrics of its own, whose series are all made at start and held by
// reference: the request path touches only that thread's atomics (and, for a
// histogram, that series' mutex, which only its thread and a scrape take). A
// scrape adds the threads' counts together. Label values come from fixed sets
// (routes, statuses, the dispatcher's methods, the tool names given at start); anything
// else is "unknown", so nothing a caller sends can add a series, and no token,
// address or client name is ever a label.
//
// prometheus-cpp throws on a bad name or label set; nothing thrown leaves
// this module: a series that cannot be made is not counted, and counts or a
// scrape that cannot be made are a Status.
#ifndef TARVOK_METRICS_H_
#define TARVOK_METRICS_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "console/console_outcome.h"
#include "http/outcomes.h"

namespace tarvok {

struct rpcResponse;

// The counts of one I/O thread. Every call is cheap and takes no lock that
// another I/O thread takes. It observes its thread's console client.
class ThreadMetrics : public ConsoleObserver {
 public:
  ~ThreadMetrics() override;
  ThreadMetrics(const ThreadMetrics&) = delete;
  ThreadMetrics& operator=(const ThreadMetrics&) = delete;

  // An answer of the MCP listener, elapsed after the request began.
  void countRequest(Route t, int status, RefusalReason o, std::chrono::nanoseconds elapsed);

  // A JSON-RPC message answered (a: its response, null for none). tool is
  // the tool a tools/call named, as the dispatcher read it; null when the
  // message was never dispatched (cut short by the time limit first). A
  // dispatched tools/call counts as a tool call too, elapsed being its latency.
  void countMessage(std::string_view method, const rpcResponse* a, const std::string* tool,
                    std::chrono::nanoseconds elapsed);

  // A console request ended; elapsed is its time on the wire (none for cancelled).
  void countConsole(ConsoleOutcome k, std::chrono::microseconds elapsed);

  // What is in flight now: +1 when it starts, -1 when it ends.
  void connections(int change);
  void requests(int change);
  void console(int change);

  void consoleInFlight(int change) override { console(change); }
  void consoleEnded(ConsoleOutcome outcome, std::chrono::microseconds onWire) override {
    countConsole(outcome, onWire);
  }

 private:
  friend class Metrics;
  // May throw: only Metrics::create makes one.
  explicit ThreadMetrics(const std::vector<std::string>& toolNames);
  struct SeriesSet;
  std::unique_ptr<SeriesSet> s_;
};

// Every thread's counts and the process's own figures, read together by a
// scrape.
class Metrics {
 public:
  // The counts for n I/O threads, or why the library refused to make them.
  // toolNames are the tools a tools/call may name, in list order: each is a
  // label value, and any other name counts as "unknown".
  static StatusOr<std::unique_ptr<Metrics>> create(size_t n,
                                                   const std::vector<std::string>& toolNames);
  ~Metrics();

  ThreadMetrics& thread(size_t i) { return *threads_[i]; }

  // The text exposition format of everything counted, with the process's
  // figures read now, or why the library could not make it. Safe from any
  // thread, at the same time as counting.
  StatusOr<std::string> collect() const;

 private:
  Metrics() = default;
  struct ProcessStats;
  std::vector<std::unique_ptr<ThreadMetrics>> threads_;
  std::unique_ptr<ProcessStats> process_;
};

}  // namespace tarvok

#endif  // TARVOK_METRICS_H_
