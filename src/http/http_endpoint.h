// SPDX-License-Identifier: Apache-2.0
// The JSON-RPC endpoint and the health route of HTTP mode, apart from the
// sockets: a connection (http_connection.h) feeds it requests and writes its
// answers.
//
// A POST is handled in two steps. After its headers, afterHeaders() answers
// whatever needs no body (OPTIONS, GET, other methods, no token, the demo
// limit) or says who the request is served for; it returns its verdict,
// unless the demo count waits on Redis. After its body, dispatchBody() decodes
// the messages, checks the bounds below and answers the messages through
// their plan (message_plan.h) on the I/O thread that owns the connection; a
// tool call waits on that thread's console (console.h) without blocking it. Its
// answer comes back on that thread, never inside the call, exactly once,
// unless the connection drops first.
//
// Bounds, so that one caller cannot take the service from the others and
// memory per request stays bounded:
//   - at most kMaxMessages messages in one batch (larger: 400);
//   - at most kMaxPerClient requests in flight per caller (one token, or one
//     demo client address; past it: 429 with Retry-After), where a batch's
//     console requests beyond its first count as requests of their own;
//   - at most kBatchConsoleRequests console requests of one batch in flight,
//     fewer when the caller's or the process's bound has no more room (the
//     batch then goes on with the ones it has; nothing is refused);
//   - at most kMaxInFlight requests in flight in the process, fewer when the
//     descriptors cannot carry that many (past it: 503 with Retry-After);
//   - the messages of a request are answered within kDispatchDeadline of the
//     end of its headers; past it the console requests are cancelled and each
//     message not yet answered gets the error kTimeUp (methods.h);
//   - the answer a request is expected to make is reserved in the answer
//     budget (answer_budget.h) before its messages are dispatched; past the
//     budget: 503 with Retry-After, and none of its work is done.
//
// The refusals of the server's own carry the codes of methods.h (OwnCode):
// those of revision 2026-07-28 for a request that is modern by its headers
// (modernHeaders, stateless.h), since most are decided before the body is
// read; the handshake revisions' for every other request.
#ifndef TARVOK_HTTP_ENDPOINT_H_
#define TARVOK_HTTP_ENDPOINT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/answer_budget.h"
#include "http/call_log.h"
#include "http/client_address.h"
#include "base/minute_counter.h"
#include "base/mutex.h"
#include "http/outcomes.h"
#include "mcp/protocol.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace tarvok {

class Console;
class ThreadMetrics;
class RedisCounter;

inline constexpr size_t kMaxMessages = 100;
inline constexpr int64_t kMaxPerClient = 64;
inline constexpr int64_t kMaxInFlight = 16384;
inline constexpr size_t kBatchConsoleRequests = 16;
inline constexpr auto kDispatchDeadline = std::chrono::seconds(55);

// The most a POST's body may take, in bytes (1 MiB).
inline constexpr uint64_t kMaxRequestBody = 1048576;

// What the endpoint reads from a request; header values are the first of
// their name, empty when absent.
struct HttpRequest {
  std::string method;  // as sent: "POST", "GET", ...
  std::string path;  // the path, without query
  std::string authorization;
  std::string accept;
  std::string userAgent;
  std::string host;
  std::optional<std::string> origin;  // nullopt when the request has none
  std::string address;  // adresKlienta of the request
  McpHeaders mcp;       // the protocol's own headers and the trace context
  // The first of the protocol's own headers sent more than once, by its
  // name; empty when none was. Which value counts would be a guess, so such
  // a request is refused.
  std::string repeatedHeader;
};

// The response writer of the endpoint: headers in the order set, one value
// per name.
struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The bound that refused the request, for the metrics.
  RefusalReason refusedBy = RefusalReason::none;
  // Bytes already counted for this answer in the endpoint's AnswerBudget,
  // reserved before its work began; whoever holds the answer holds them,
  // and gives them back (or makes them the answer's size) when it is done.
  int64_t reserved = 0;

  void set(std::string_view name, std::string value);
  const std::string* header(std::string_view name) const;
};

// Writes v as compact JSON and a newline with status and Content-Type
// application/json; the headers set earlier stay.
void pisz(HttpAnswer& answer, int status, const nlohmann::json& v);
void pisz(HttpAnswer& answer, int status, const rpcResponse& v);
void pisz(HttpAnswer& answer, int status, const std::vector<rpcResponse>& v);

// A refusal: id null and an error with the code and message.
rpcResponse bladRPC(int64_t code, std::string message);

// The 503 of a server that is too busy for the request, with Retry-After;
// modern as modernHeaders says of the request.
HttpAnswer busyAnswer(bool modern);

// The answer of the health route.
HttpAnswer health();

// What step one of a POST decided.
struct HeaderStep {
  enum class Next { answer, readBody, wait };
  Next next;
  HttpAnswer answer;  // when next is answer
};

// The token a request is served with, and whether it is the demo account's.
struct Access {
  std::string token;
  bool demo = false;
};

// The tools a caller is served: with a console token of their own, or as the
// demo account.
struct ToolCatalogue {
  std::vector<toolSpec> withToken;
  std::vector<toolSpec> demo;
};

// What the dispatch of a request may use on its I/O thread.
struct IoThread {
  boost::asio::io_context& ioc;
  Console& console;  // this thread's
  boost::asio::thread_pool* rendering = nullptr;  // large answers render here; null: inline
  ThreadMetrics* metrics = nullptr;  // this thread's counts; null: no metrics
  CallLogWriter* log = nullptr;      // this thread's call log; null: a write a line
};

// A request being answered. Both calls come from the request's I/O thread.
class PendingRequest {
 public:
  virtual ~PendingRequest() = default;
  // The client is gone: its console request is cancelled at once, nothing
  // more is dispatched and no answer comes.
  virtual void interrupt() = 0;
  // The time is up: the console request is cancelled and the answer comes
  // next, with an error for every message not answered.
  virtual void deadlinePassed() = 0;
};

// Whether a request was let in under the bounds, and when it was not, the
// answer that refuses it.
struct [[nodiscard]] Admission {
  bool admitted = true;
  HttpAnswer refusal;  // when not admitted
};

// Requests in flight, for the bounds above; shared by every I/O thread.
class HttpTraffic {
 public:
  explicit HttpTraffic(int64_t maxTotal = kMaxInFlight, int64_t maxPerClient = kMaxPerClient)
      : maxTotal_(maxTotal), maxPerClient_(maxPerClient) {}

  // Admits one request of key, or refuses it (with the code of a modern
  // request when modern).
  Admission acceptOne(const std::string& key, bool modern = false);
  // Admits one more console request of key's batch in flight; false when
  // either bound is reached.
  bool admitOne(const std::string& key);
  void release(const std::string& key);

  int64_t inFlight() const { return total_.load(std::memory_order_relaxed); }

 private:
  // Constant after construction.
  const int64_t maxTotal_, maxPerClient_;
  // Any thread, without the lock.
  std::atomic<int64_t> total_{0};
  Mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, int64_t> perClient_ GUARDED_BY(mu_);
};

// The JSON-RPC endpoint record, built once; only the bounds' counts change.
struct uslugaHTTP {
  ToolCatalogue tools;
  std::string demoToken;
  std::shared_ptr<licznikMinutowy> limit;
  std::shared_ptr<RedisCounter> redis = nullptr;  // when set, the demo count is shared there
  std::shared_ptr<HttpTraffic> traffic = std::make_shared<HttpTraffic>();
  // The answers waiting to be written, for every connection together; a
  // request whose answer it cannot hold is refused before it is dispatched.
  std::shared_ptr<AnswerBudget> answers = std::make_shared<AnswerBudget>(int64_t{64} << 20);
  // Listening on loopback only: a request whose Host or Origin is not a
  // loopback one came through DNS rebinding from a web page, and is refused.
  bool loopbackOnly = false;

  Access tokenZZadania(std::string_view authorization) const;

  // Step one: the answer when one is due before the body (the rebinding
  // check, the health route, OPTIONS, GET, other methods, no token, the demo
  // limit), or that the body is to be read next; access then holds who the
  // request is served for. When the demo count waits on Redis the step says
  // wait, and later gets the step that follows (answer or readBody) as a
  // handler posted to ioc's thread.
  HeaderStep afterHeaders(const HttpRequest& request, Access& access,
                          boost::asio::io_context& ioc,
                          std::function<void(HeaderStep)> later) const;

  // Step two: body is the body, or why it could not be read: timed out (the
  // answer is 408), too large (413), cut short by the client's end of
  // sending (kReset: 400 "request body cut short") or broken in its chunked
  // framing (400, a message of its own). A client that reset the connection
  // gets no answer, so the service does not call this for it. done gets the
  // answer on io's thread, after this returns. The result, when not null,
  // must be told when the client leaves
  // or the time is up.
  std::shared_ptr<PendingRequest> dispatchBody(const HttpRequest& request,
                                               const Access& access,
                                               StatusOr<std::string> body, IoThread io,
                                               std::function<void(HttpAnswer)> done) const;
};

}  // namespace tarvok

#endif  // TARVOK_HTTP_ENDPOINT_H_
