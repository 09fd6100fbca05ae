// SPDX-License-Identifier: Apache-2.0
#include "http_endpoint.h"

#include <algorithm>

#include "asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ascii.h"
#include "demo_redis.h"
#include "exchange.h"
#include "json_write.h"
#include "methods.h"
#include "metrics.h"
#include "utf8.h"

namespace tarvok {

namespace {

HttpAnswer withCors() {
  HttpAnswer answer;
  answer.headers.reserve(4);
  answer.set("Access-Control-Allow-Origin", "*");
  answer.set("Access-Control-Allow-Headers",
        "Content-Type, Authorization, Mcp-Session-Id, MCP-Protocol-Version, Mcp-Method, Mcp-Name, "
        "traceparent, tracestate");
  answer.set("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  return answer;
}

HttpAnswer errorAnswer(HttpAnswer answer, int status, int64_t code, std::string message) {
  pisz(answer, status, bladRPC(code, std::move(message)));
  return answer;
}

HttpAnswer description(HttpAnswer answer, std::string_view accept) {
  if (accept.find("text/event-stream") != std::string_view::npos) {
    answer.set("Allow", "POST, OPTIONS");
    pisz(answer, 405,
         nlohmann::json::object(
             {{"endpoint", publicEndpoint},
              {"error", "this server does not open an SSE stream; send JSON-RPC over POST"},
              {"transport", "streamable-http (POST only)"}}));
    return answer;
  }
  pisz(answer, 200,
       nlohmann::json::object(
           {{"authorization",
             "Bearer <console token>; without it you get the read-only demo account"},
            {"docs", docsUrl},
            {"endpoint", publicEndpoint},
            {"name", "tarvok"},
            {"protocolVersion", "2025-06-18"},
            {"transport", "streamable-http (POST only, no SSE stream)"},
            {"usage", std::string("claude mcp add --transport http tarvok ") + publicEndpoint},
            {"version", wersja}}));
  return answer;
}

}  // namespace

void HttpAnswer::set(std::string_view name, std::string value) {
  for (auto& [n, v] : headers) {
    if (equalFoldAscii(n, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* HttpAnswer::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalFoldAscii(n, name)) return &v;
  return nullptr;
}

void pisz(HttpAnswer& answer, int status, const nlohmann::json& v) {
  answer.set("Content-Type", "application/json");
  answer.status = status;
  answer.body.clear();
  writeCompact(answer.body, v);
  answer.body.push_back('\n');
}

void pisz(HttpAnswer& answer, int status, const rpcResponse& v) {
  answer.set("Content-Type", "application/json");
  answer.status = status;
  answer.body = encodeResponse(v);
  answer.body.push_back('\n');
}

void pisz(HttpAnswer& answer, int status, const std::vector<rpcResponse>& v) {
  answer.set("Content-Type", "application/json");
  answer.status = status;
  answer.body.assign(1, '[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) answer.body.push_back(',');
    answer.body.append(encodeResponse(v[i]));
  }
  answer.body.append("]\n");
}

rpcResponse bladRPC(int64_t code, std::string message) {
  rpcResponse r;
  r.ID = "null";
  r.Error = rpcError{code, std::move(message)};
  return r;
}

HttpAnswer health() {
  HttpAnswer answer;
  pisz(answer, 200, nlohmann::json::object({{"ok", true}, {"version", wersja}}));
  return answer;
}

Access uslugaHTTP::tokenZZadania(std::string_view authorization) const {
  const std::string_view v = trimSpace(authorization);
  if (v.empty()) return {demoToken, true};
  if (v.size() > 7 && equalFoldAscii(v.substr(0, 7), "Bearer ")) {
    const std::string_view rest = trimSpace(v.substr(7));
    if (!rest.empty()) return {std::string(rest), false};
  }
  return {};
}

namespace {

// Hands an answer to done as a handler of its own on ioc, never inside the
// call that made it, so that the connection is not re-entered.
template <class Answer>
void answerLater(boost::asio::io_context& ioc, std::function<void(Answer)> done, Answer a) {
  boost::asio::post(ioc, [deliver = std::move(done), a = std::move(a)]() mutable {
    deliver(std::move(a));
  });
}

HttpAnswer demoRefusal(int wholeSeconds, bool modern) {
  HttpAnswer answer = withCors();
  answer.set("Retry-After", std::to_string(wholeSeconds));
  answer.refusedBy = RefusalReason::demo;
  return errorAnswer(std::move(answer), 429, kDemoLimit.of(modern),
                "too many requests to the demo account from this address; use your own console "
                "token");
}

// Whole seconds until the current wall-clock minute ends, at least 1.
int untilMinuteEnds() {
  const auto now = std::chrono::system_clock::now();
  const auto end = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
  const auto wholeSeconds = std::chrono::ceil<std::chrono::seconds>(end - now).count();
  return std::max<int>(1, static_cast<int>(wholeSeconds));
}

// The 401 of a request without a usable token. RFC 6750 asks for the
// challenge; a request that sent credentials of some kind is told they were
// refused, one that sent none only what to send.
HttpAnswer tokenRequired(HttpAnswer answer, const HttpRequest& request) {
  answer.set("WWW-Authenticate", trimSpace(request.authorization).empty()
                                     ? R"(Bearer realm="tarvok-mcp")"
                                     : R"(Bearer realm="tarvok-mcp", error="invalid_token")");
  // A client in a browser may read the challenge only when told so.
  answer.set("Access-Control-Expose-Headers", "WWW-Authenticate");
  return errorAnswer(std::move(answer), 401, kTokenRequired.of(modernHeaders(request.mcp)),
                     "console token required: send Authorization: Bearer <token>, or omit it "
                     "to use the demo account");
}

// Clients that were refused look for OAuth metadata under /.well-known/; the
// description document there would read as metadata, so they learn there is
// none.
HttpAnswer noWellKnown(HttpAnswer answer) {
  pisz(answer, 404,
       nlohmann::json::object(
           {{"docs", docsUrl},
            {"error", "not found: this server publishes no OAuth metadata; it takes a console "
                      "token as a bearer token"}}));
  return answer;
}

// Everything of step one but the demo count.
std::optional<HttpAnswer> beforeLimit(const uslugaHTTP& endpoint, const HttpRequest& request,
                                      Access& access) {
  const auto origin =
      request.origin ? std::optional<std::string_view>(*request.origin) : std::nullopt;
  if (endpoint.loopbackOnly && !loopbackRequestAllowed(request.host, origin)) {
    HttpAnswer answer;
    answer.refusedBy = RefusalReason::rebinding;
    pisz(answer, 403,
         bladRPC(kRebinding.of(modernHeaders(request.mcp)),
                 "this server listens on loopback only; a request for another Host or from "
                 "another Origin is refused"));
    return answer;
  }
  if (request.path == "/zdrowie") return health();
  HttpAnswer answer = withCors();
  if (request.method == "OPTIONS") {
    answer.status = 204;
    return answer;
  }
  if (request.path.starts_with("/.well-known/")) return noWellKnown(std::move(answer));
  if (request.method == "GET") return description(std::move(answer), request.accept);
  if (request.method != "POST")
    return errorAnswer(std::move(answer), 405, -32600, "use POST with a JSON-RPC body");
  // The body's method and name are checked against these headers; with two
  // values either could be the one a proxy or the client meant.
  if (!request.repeatedHeader.empty())
    return errorAnswer(std::move(answer), 400, kHeaderMismatch,
                       "header mismatch: the " + request.repeatedHeader +
                           " header was sent more than once");
  access = endpoint.tokenZZadania(request.authorization);
  if (access.token.empty()) return tokenRequired(std::move(answer), request);
  return std::nullopt;
}

}  // namespace

HeaderStep uslugaHTTP::afterHeaders(const HttpRequest& request, Access& access,
                                    boost::asio::io_context& ioc,
                                    std::function<void(std::optional<HttpAnswer>)> later) const {
  if (auto answer = beforeLimit(*this, request, access))
    return {HeaderStep::Next::answer, std::move(*answer)};
  if (!access.demo) return {HeaderStep::Next::readBody, {}};
  const bool modern = modernHeaders(request.mcp);
  // Counted before the body is read: every demo POST costs one, whatever it
  // holds; a batch's further console-bound messages are counted after it
  // (PostExchange::start).
  if (redis) {
    // The count may come back before tally returns: it is posted on.
    using Verdict = std::optional<HttpAnswer>;
    redis->tally(ioc, request.address,
                 [&ioc, later = std::move(later), modern](bool wolno) mutable {
                   answerLater<Verdict>(ioc, std::move(later),
                                        wolno ? std::nullopt
                                              : Verdict(demoRefusal(untilMinuteEnds(), modern)));
                 });
    return {HeaderStep::Next::wait, {}};
  }
  const licznikMinutowy::Decision decision = limit->check(request.address);
  if (!decision.wolno) return {HeaderStep::Next::answer, demoRefusal(decision.secondsLeft, modern)};
  return {HeaderStep::Next::readBody, {}};
}

HttpAnswer busyAnswer(bool modern) {
  HttpAnswer answer = errorAnswer(withCors(), 503, kServerBusy.of(modern),
                                  "the server is busy; try again in a moment");
  answer.set("Retry-After", "1");
  answer.refusedBy = RefusalReason::overload;
  return answer;
}

std::optional<HttpAnswer> HttpTraffic::acceptOne(const std::string& key, bool modern) {
  if (total_.fetch_add(1, std::memory_order_relaxed) >= maxTotal_) {
    total_.fetch_sub(1, std::memory_order_relaxed);
    return busyAnswer(modern);
  }
  std::lock_guard<std::mutex> l(mu_);
  int64_t& n = perClient_[key];
  if (n >= maxPerClient_) {
    if (n == 0) perClient_.erase(key);
    total_.fetch_sub(1, std::memory_order_relaxed);
    HttpAnswer answer = errorAnswer(withCors(), 429, kCallerBusy.of(modern),
                          "too many requests in flight for this caller (at most " +
                                 std::to_string(maxPerClient_) +
                                 "); wait for their answers before sending more");
    answer.set("Retry-After", "1");
    answer.refusedBy = RefusalReason::perClient;
    return answer;
  }
  ++n;
  return std::nullopt;
}

void HttpTraffic::release(const std::string& key) {
  {
    std::lock_guard<std::mutex> l(mu_);
    const auto it = perClient_.find(key);
    if (it != perClient_.end() && --it->second <= 0) perClient_.erase(it);
  }
  total_.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// One POST's messages under the bounds: admitted in flight for as long as it
// lives, a demo batch counted against the per-minute limit first, then one
// exchange (exchange.h) whose messages are logged and counted as they are
// answered. Lives as long as the connection or its exchange holds it;
// everything runs on the request's I/O thread.
class PostExchange : public PendingRequest, public std::enable_shared_from_this<PostExchange> {
 public:
  PostExchange(const uslugaHTTP& endpoint, const HttpRequest& request, const Access& access,
               std::string key, std::vector<rpcRequest> messages, bool batch, int64_t reserved,
               IoThread io, std::function<void(HttpAnswer)> done)
      : endpoint_(endpoint),
        address_(request.address),
        userAgent_(request.userAgent),
        mcp_(request.mcp),
        token_(access.token),
        demo_(access.demo),
        key_(std::move(key)),
        tools_(access.demo ? endpoint.tools.demo : endpoint.tools.withToken),
        messages_(std::move(messages)),
        batch_(batch),
        reserved_(reserved),
        io_(io),
        done_(std::move(done)) {
    if (io_.metrics) io_.metrics->requests(1);
  }

  ~PostExchange() override {
    // An answer that never went out (the client left) gives back its bytes.
    if (reserved_ > 0) endpoint_.answers->give(reserved_);
    endpoint_.traffic->release(key_);
    if (io_.metrics) io_.metrics->requests(-1);
  }

  // A demo batch first counts its console-bound messages beyond the first
  // against the per-minute limit (the POST itself was counted after its
  // headers), so that a batch is no way around it; a batch that would cross
  // the limit is refused whole.
  void start() {
    const int64_t extra = demo_ ? consoleBound() - 1 : 0;
    if (extra <= 0) return startExchange();
    if (endpoint_.redis) {
      endpoint_.redis->tally(
          io_.ioc, address_,
          [self = shared_from_this()](bool allowed) { self->counted(allowed, untilMinuteEnds()); },
          extra);
      return;
    }
    const licznikMinutowy::Decision decision = endpoint_.limit->check(address_, extra);
    counted(decision.wolno, decision.secondsLeft);
  }

  void interrupt() override {
    stopped_ = true;
    done_ = nullptr;
    if (exchange_) exchange_->cancel();
  }

  void deadlinePassed() override {
    if (stopped_) return;
    stopped_ = true;
    if (exchange_) return exchange_->timeUp();
    // Still waiting for the demo count: nothing was dispatched.
    answerLater<ExchangeResult>(
        io_.ioc, [self = shared_from_this()](ExchangeResult r) { self->answer(std::move(r)); },
        timedOutBeforeStart());
  }

 private:
  // The messages that would send a console request.
  int64_t consoleBound() const {
    int64_t n = 0;
    for (const rpcRequest& r : messages_)
      if (r.Method == "tools/call" && startMessage(tools_, demo_, r).plan) ++n;
    return n;
  }

  void counted(bool allowed, int seconds) {
    if (stopped_) return;  // the client left or the time ran out meanwhile
    if (allowed) return startExchange();
    stopped_ = true;
    answerLater<HttpAnswer>(io_.ioc, std::move(done_),
                            withReservation(demoRefusal(seconds, modernHeaders(mcp_))));
  }

  // The answer takes over the bytes reserved for it.
  HttpAnswer withReservation(HttpAnswer answer) {
    answer.reserved = std::exchange(reserved_, 0);
    return answer;
  }

  void startExchange() {
    ExchangeContext c{io_.ioc, io_.console, tools_, demo_, mcp_, token_, io_.rendering,
                      [this](const MessageOutcome& m) { observe(m); }};
    exchange_ = Exchange::start(std::move(c), std::move(messages_),
                                [self = shared_from_this()](ExchangeResult r) {
                                  self->answer(std::move(r));
                                });
  }

  // The call log has a line for each message dispatched, the one cut short
  // by the time-out included (only the message in flight has a tool name
  // then); the later messages of a batch that never started have none. The
  // metrics count every time-out answer.
  void observe(const MessageOutcome& m) {
    const rpcRequest& r = m.request;
    if (!m.timedOut || m.tool)
      zapiszWywolanie(demo_, address_, userAgent_, m.took,
                      m.answer && m.answer->Error ? &*m.answer->Error : nullptr, r.Method,
                      m.tool ? *m.tool : std::string(), m.clientInfo,
                      m.answer && m.answer->ToolError);
    if (io_.metrics) io_.metrics->countMessage(r.Method, m.answer, m.tool, m.took);
  }

  // The time ran out while the demo count was awaited: every message with
  // an id gets the time-out error.
  ExchangeResult timedOutBeforeStart() {
    ExchangeResult r;
    r.complete = false;
    for (const rpcRequest& m : messages_) {
      if (m.ID.empty()) continue;
      rpcResponse e;
      e.ID = m.ID;
      e.Error = rpcError{kTimeUp.of(modernRequest(m, &mcp_)), kTimeUpMessage};
      if (io_.metrics)
        io_.metrics->countMessage(m.Method, &e, nullptr, std::chrono::nanoseconds(0));
      r.answers.push_back(std::move(e));
    }
    return r;
  }

  // The HTTP answer: the answers given; a request cut short with nothing
  // answered is 503, a single message's status is its own.
  void answer(ExchangeResult r) {
    if (!done_) return;
    HttpAnswer reply = withCors();
    const int status = !r.complete && r.answered == 0 ? 503
                       : r.complete && !batch_       ? r.status
                                                     : 200;
    if (r.answers.empty()) {
      reply.status = 202;
    } else if (batch_) {
      pisz(reply, status, r.answers);
    } else {
      pisz(reply, status, r.answers.front());
    }
    auto deliver = std::move(done_);
    deliver(withReservation(std::move(reply)));
  }

  const uslugaHTTP& endpoint_;
  const std::string address_, userAgent_;
  const McpHeaders mcp_;
  const std::string token_;
  const bool demo_;
  const std::string key_;
  const std::vector<toolSpec>& tools_;
  std::vector<rpcRequest> messages_;  // until the exchange takes them
  const bool batch_;
  int64_t reserved_;  // bytes of the answer budget held until the answer takes them
  IoThread io_;
  std::function<void(HttpAnswer)> done_;

  bool stopped_ = false;  // cancelled, timed out or refused: nothing more starts
  std::shared_ptr<Exchange> exchange_;
};

}  // namespace

std::shared_ptr<PendingRequest> uslugaHTTP::dispatchBody(
    const HttpRequest& request, const Access& access, StatusOr<std::string> body, IoThread io,
    std::function<void(HttpAnswer)> done) const {
  const auto refuse = [&](HttpAnswer answer) {
    answerLater(io.ioc, std::move(done), std::move(answer));
  };
  if (!body) {
    // A body that did not arrive within the request's time limit is told
    // apart; any other failed read is refused as too large.
    if (body.status().code() == StatusCode::kTimedOut)
      refuse(errorAnswer(withCors(), 408, -32600, "request body too slow"));
    else
      refuse(errorAnswer(withCors(), 413, -32600, "request body too large"));
    return nullptr;
  }
  const std::string_view t = trimSpace(*body);
  if (t.empty()) {
    refuse(errorAnswer(withCors(), 400, -32700, "empty body"));
    return nullptr;
  }
  std::vector<rpcRequest> list;
  const bool batched = t.front() == '[';
  if (batched) {
    auto b = decodeBatch(t);
    if (!b) {
      refuse(errorAnswer(withCors(), 400, -32700, "parse error"));
      return nullptr;
    }
    list = std::move(*b);
    // Revision 2026-07-28 has no batches: one POST, one message.
    if (std::any_of(list.begin(), list.end(),
                    [&request](const rpcRequest& r) { return modernRequest(r, &request.mcp); }) ||
        isModern(nlohmann::json(), &request.mcp)) {
      refuse(errorAnswer(withCors(), 400, -32600,
                    "a request of protocol revision 2026-07-28 is one message, not a batch"));
      return nullptr;
    }
  } else {
    auto r = decodeRequest(t);
    if (!r) {
      refuse(errorAnswer(withCors(), 400, -32700, "parse error"));
      return nullptr;
    }
    list.push_back(std::move(*r));
  }
  std::string().swap(*body);  // the body is not needed past decoding
  if (list.size() > kMaxMessages) {
    HttpAnswer answer = withCors();
    answer.refusedBy = RefusalReason::batch;
    refuse(errorAnswer(std::move(answer), 400, -32600,
                  "batch too large: at most " + std::to_string(kMaxMessages) +
                      " messages in one request"));
    return nullptr;
  }
  std::string key =
      (access.demo ? "demo " : "token ") + (access.demo ? request.address : access.token);
  // The answer's room is taken before any of its work is done, so that work
  // whose answer could not be held is refused, not done and then dropped.
  const std::vector<toolSpec>& tools = access.demo ? this->tools.demo : this->tools.withToken;
  int64_t expected = batched ? 2 : 0;
  for (const rpcRequest& r : list) expected += expectedAnswerSize(tools, r) + 1;
  const bool modern = modernHeaders(request.mcp);
  if (!answers->take(expected)) {
    refuse(busyAnswer(modern));
    return nullptr;
  }
  if (auto refusalAnswer = traffic->acceptOne(key, modern)) {
    answers->give(expected);
    refuse(std::move(*refusalAnswer));
    return nullptr;
  }
  auto exchange = std::make_shared<PostExchange>(*this, request, access, std::move(key),
                                                 std::move(list), batched, expected, io,
                                                 std::move(done));
  exchange->start();
  return exchange;
}

}  // namespace tarvok
