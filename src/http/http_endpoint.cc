// SPDX-License-Identifier: Apache-2.0
#include "http/http_endpoint.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "net/asio_io.h"  // before any other Asio header
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/ascii.h"
#include "http/demo_redis.h"
#include "console/console.h"
#include "mcp/message_plan.h"
#include "base/json_write.h"
#include "mcp/methods.h"
#include "http/metrics.h"
#include "base/utf8.h"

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
             {{"endpoint", kPublicEndpoint},
              {"error", "this server does not open an SSE stream; send JSON-RPC over POST"},
              {"transport", "streamable-http (POST only)"}}));
    return answer;
  }
  pisz(answer, 200,
       nlohmann::json::object(
           {{"authorization",
             "Bearer <console token>; without it you get the read-only demo account"},
            {"docs", kDocsUrl},
            {"endpoint", kPublicEndpoint},
            {"name", "tarvok"},
            {"protocolVersion", "2025-06-18"},
            {"transport", "streamable-http (POST only, no SSE stream)"},
            {"usage", std::string("claude mcp add --transport http tarvok ") + kPublicEndpoint},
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
           {{"docs", kDocsUrl},
            {"error", "not found: this server publishes no OAuth metadata; it takes a console "
                      "token as a bearer token"}}));
  return answer;
}

// Everything of step one but the demo count: an answer, or the body next.
HeaderStep beforeLimit(const uslugaHTTP& endpoint, const HttpRequest& request, Access& access) {
  const auto answerNow = [](HttpAnswer answer) {
    return HeaderStep{HeaderStep::Next::answer, std::move(answer)};
  };
  const auto origin =
      request.origin ? std::optional<std::string_view>(*request.origin) : std::nullopt;
  if (endpoint.loopbackOnly && !loopbackRequestAllowed(request.host, origin)) {
    HttpAnswer answer;
    answer.refusedBy = RefusalReason::rebinding;
    pisz(answer, 403,
         bladRPC(kRebinding.of(modernHeaders(request.mcp)),
                 "this server listens on loopback only; a request for another Host or from "
                 "another Origin is refused"));
    return answerNow(std::move(answer));
  }
  if (request.path == "/zdrowie") return answerNow(health());
  HttpAnswer answer = withCors();
  if (request.method == "OPTIONS") {
    answer.status = 204;
    return answerNow(std::move(answer));
  }
  if (request.path.starts_with("/.well-known/")) return answerNow(noWellKnown(std::move(answer)));
  if (request.method == "GET") return answerNow(description(std::move(answer), request.accept));
  if (request.method != "POST")
    return answerNow(
        errorAnswer(std::move(answer), 405, kInvalidRequest, "use POST with a JSON-RPC body"));
  // The body's method and name are checked against these headers; with two
  // values either could be the one a proxy or the client meant.
  if (!request.repeatedHeader.empty())
    return answerNow(errorAnswer(std::move(answer), 400, kHeaderMismatch,
                                 "header mismatch: the " + request.repeatedHeader +
                                     " header was sent more than once"));
  access = endpoint.tokenZZadania(request.authorization);
  if (access.token.empty()) return answerNow(tokenRequired(std::move(answer), request));
  return {HeaderStep::Next::readBody, {}};
}

}  // namespace

HeaderStep uslugaHTTP::afterHeaders(const HttpRequest& request, Access& access,
                                    boost::asio::io_context& ioc,
                                    std::function<void(HeaderStep)> later) const {
  HeaderStep step = beforeLimit(*this, request, access);
  if (step.next == HeaderStep::Next::answer || !access.demo) return step;
  const bool modern = modernHeaders(request.mcp);
  // Counted before the body is read: every demo POST costs one, whatever it
  // holds; a batch's further console-bound messages are counted after it
  // (PostExchange::start).
  if (redis) {
    // The count may come back before tally returns: it is posted on.
    redis->tally(ioc, request.address,
                 [&ioc, later = std::move(later), modern](bool wolno) mutable {
                   answerLater<HeaderStep>(
                       ioc, std::move(later),
                       wolno ? HeaderStep{HeaderStep::Next::readBody, {}}
                             : HeaderStep{HeaderStep::Next::answer,
                                          demoRefusal(untilMinuteEnds(), modern)});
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

bool HttpTraffic::admitOne(const std::string& key) {
  if (total_.fetch_add(1, std::memory_order_relaxed) >= maxTotal_) {
    total_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  MutexLock l(mu_);
  int64_t& n = perClient_[key];
  if (n >= maxPerClient_) {
    if (n == 0) perClient_.erase(key);
    total_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  ++n;
  return true;
}

Admission HttpTraffic::acceptOne(const std::string& key, bool modern) {
  if (total_.fetch_add(1, std::memory_order_relaxed) >= maxTotal_) {
    total_.fetch_sub(1, std::memory_order_relaxed);
    return {false, busyAnswer(modern)};
  }
  MutexLock l(mu_);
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
    return {false, std::move(answer)};
  }
  ++n;
  return {};
}

void HttpTraffic::release(const std::string& key) {
  {
    MutexLock l(mu_);
    const auto it = perClient_.find(key);
    if (it != perClient_.end() && --it->second <= 0) perClient_.erase(it);
  }
  total_.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// The refusal of a body that could not be read: one not complete within the
// request's time limit (408), one over the limit (413), and one the client
// ended before its length, or whose chunked framing broke (400: the client
// sent something unusable, not too much).
HttpAnswer bodyRefusal(const Status& failure) {
  switch (failure.code()) {
    case StatusCode::kTimedOut:
      return errorAnswer(withCors(), 408, kInvalidRequest, "request body too slow");
    case StatusCode::kTooLarge:
      return errorAnswer(withCors(), 413, kInvalidRequest, "request body too large");
    case StatusCode::kReset:  // the client ended its sending before the body's end
      return errorAnswer(withCors(), 400, kInvalidRequest, "request body cut short");
    default:
      return errorAnswer(withCors(), 400, kInvalidRequest, "request body incomplete or badly framed");
  }
}

// Answers past this size render on the pool, so that the I/O thread goes on
// serving its other connections meanwhile (a 6 MiB answer takes ~10 ms).
constexpr size_t kLargeAnswer = 256 * 1024;

// One POST's messages under the bounds: admitted in flight for as long as it
// lives, a demo batch counted against the per-minute limit first, then the
// HTTP driver of the messages' plan (message_plan.h): it sends the console
// requests the plan hands out on the thread's console, renders their
// answers, logs and counts each message in order as the plan gives it back,
// and answers when every message is done. Lives as long as the connection
// or one of its handlers holds it; everything runs on the request's I/O
// thread but the rendering of a large answer.
class PostExchange : public PendingRequest, public std::enable_shared_from_this<PostExchange> {
 public:
  using Clock = MessagePlan::Clock;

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
    for (; extras_ > 0; --extras_) endpoint_.traffic->release(key_);
    endpoint_.traffic->release(key_);
    if (io_.metrics) io_.metrics->requests(-1);
  }

  // A demo batch first counts its console-bound messages beyond the first
  // against the per-minute limit (the POST itself was counted after its
  // headers), so that a batch is no way around it; a batch that would cross
  // the limit is refused whole.
  void start() {
    const int64_t extra = demo_ ? consoleBound() - 1 : 0;
    if (extra <= 0) return startPlan();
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
    cancelTransfers();
    for (; extras_ > 0; --extras_) endpoint_.traffic->release(key_);
  }

  void deadlinePassed() override {
    if (stopped_) return;
    stopped_ = true;
    if (!plan_) {
      // Still waiting for the demo count: nothing was dispatched.
      MessagePlan& p = plan();
      for (rpcRequest& m : messages_) p.add(std::move(m), Clock::now());
      messages_ = {};
    }
    for (size_t i : plan_->timeUp(Clock::now())) cancelTransfer(i);
    releaseExtras();
    collect();
    answerPosted();
  }

 private:
  // How the answer is handed over: posted, when it is known inside a call
  // of the connection's; direct, in a handler of this request's own.
  enum class Delivery { posted, direct };

  MessagePlan& plan() {
    if (!plan_) plan_.emplace(PlanSettings{tools_, demo_, mcp_, kBatchConsoleRequests});
    return *plan_;
  }

  // The messages that would send a console request.
  int64_t consoleBound() const {
    int64_t n = 0;
    for (const rpcRequest& r : messages_)
      if (r.Method == "tools/call" && odpowiedz(tools_, demo_, r).plan) ++n;
    return n;
  }

  void counted(bool allowed, int seconds) {
    if (stopped_) return;  // the client left or the time ran out meanwhile
    if (allowed) return startPlan();
    stopped_ = true;
    answerLater<HttpAnswer>(io_.ioc, std::move(done_),
                            withReservation(demoRefusal(seconds, modernHeaders(mcp_))));
  }

  // The answer takes over the bytes reserved for it.
  HttpAnswer withReservation(HttpAnswer answer) {
    answer.reserved = std::exchange(reserved_, 0);
    return answer;
  }

  void startPlan() {
    MessagePlan& p = plan();
    const Clock::time_point now = Clock::now();
    for (rpcRequest& m : messages_) p.add(std::move(m), now);
    messages_ = {};
    advance(Delivery::posted);
  }

  // Sends what the plan lets start, logs what it has finished, and answers
  // once every message is done.
  void advance(Delivery d) {
    while (std::optional<ConsoleWork> w = nextConsoleRequest()) send(*w);
    collect();
    if (plan_->unfinished() > 0) return;
    stopped_ = true;
    if (d == Delivery::direct) return answer();
    answerPosted();
  }

  void answerPosted() {
    boost::asio::post(io_.ioc, [self = shared_from_this()] { self->answer(); });
  }

  // The batch's first console request in flight rides on the POST's own
  // place among the caller's requests; each further one takes a place of its
  // own, and when the caller has none left the batch goes on with the ones
  // it has (the messages that need no console are still answered).
  std::optional<ConsoleWork> nextConsoleRequest() {
    const Clock::time_point now = Clock::now();
    if (plan_->consoleInFlight() == 0) return plan_->next(now);
    if (!endpoint_.traffic->admitOne(key_)) {
      plan_->next(now, plan_->consoleInFlight());
      return std::nullopt;
    }
    std::optional<ConsoleWork> w = plan_->next(now);
    if (w) {
      ++extras_;
    } else {
      endpoint_.traffic->release(key_);
    }
    return w;
  }

  // Gives back the places of console requests that have ended.
  void releaseExtras() {
    const size_t needed = std::max<size_t>(plan_ ? plan_->consoleInFlight() : 0, 1) - 1;
    for (; extras_ > needed; --extras_) endpoint_.traffic->release(key_);
  }

  void send(const ConsoleWork& w) {
    const size_t i = w.index;
    transfers_[i] = io_.console.send(
        w.request, token_,
        [self = shared_from_this(), i](StatusOr<std::string> r) { self->onConsole(i, std::move(r)); });
  }

  void cancelTransfer(size_t i) {
    const auto it = transfers_.find(i);
    if (it == transfers_.end()) return;
    io_.console.cancel(it->second);
    transfers_.erase(it);
  }

  void cancelTransfers() {
    for (const auto& [i, id] : transfers_) io_.console.cancel(id);
    transfers_.clear();
  }

  void onConsole(size_t i, StatusOr<std::string> w) {
    transfers_.erase(i);
    if (stopped_) return;
    std::optional<std::string> body = plan_->consoleEnded(i, std::move(w), Clock::now());
    releaseExtras();
    if (body && body->size() >= kLargeAnswer && io_.rendering != nullptr)
      return renderOnPool(i, std::move(*body));
    if (body) plan_->rendered(i, render(plan_->toolPlan(i), *body), Clock::now());
    advance(Delivery::direct);
  }

  // The renderer goes with the body, so that the pool reads nothing of the
  // plan, which the I/O thread goes on changing.
  void renderOnPool(size_t i, std::string body) {
    Plan renderer{{}, plan_->toolPlan(i).render};
    boost::asio::post(*io_.rendering, [self = shared_from_this(), i, renderer = std::move(renderer),
                                       body = std::move(body)] {
      StatusOr<std::string> text = render(renderer, body);
      boost::asio::post(self->io_.ioc, [self, i, text = std::move(text)]() mutable {
        if (self->stopped_) return;
        self->plan_->rendered(i, std::move(text), Clock::now());
        self->advance(Delivery::direct);
      });
    });
  }

  // Logs and counts the messages the plan has finished, in order, and keeps
  // their answers.
  void collect() {
    while (std::optional<MessageOutcome> m = plan_->nextFinished()) {
      observe(*m);
      if (m->dispatched) status_ = m->status;
      if (!m->response) continue;
      if (!m->timedOut) ++answered_;
      responses_.push_back(std::move(*m->response));
    }
  }

  // The call log has a line for each message dispatched, those cut short by
  // the time-out included; the messages of a batch that never started have
  // none. The metrics count every time-out answer.
  void observe(const MessageOutcome& m) {
    const rpcRequest& r = m.request;
    const rpcResponse* a = m.response ? &*m.response : nullptr;
    if (!m.timedOut || m.dispatched)
      zapiszWywolanie(demo_, address_, userAgent_, m.took, a && a->Error ? &*a->Error : nullptr,
                      r.Method, m.tool, m.clientInfo, a && a->toolError, io_.log);
    if (io_.metrics)
      io_.metrics->countMessage(r.Method, a, m.dispatched ? &m.tool : nullptr, m.took);
  }

  // The HTTP answer: the answers given; a request cut short with nothing
  // answered is 503, a single message's status is its own.
  void answer() {
    if (!done_) return;
    const bool complete = !plan_->timedOut();
    HttpAnswer reply = withCors();
    const int status = !complete && answered_ == 0 ? 503
                       : complete && !batch_       ? status_
                                                   : 200;
    if (responses_.empty()) {
      reply.status = 202;
    } else if (batch_) {
      pisz(reply, status, responses_);
    } else {
      pisz(reply, status, responses_.front());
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
  std::vector<rpcRequest> messages_;  // until the plan takes them
  const bool batch_;
  int64_t reserved_;  // bytes of the answer budget held until the answer takes them
  IoThread io_;
  std::function<void(HttpAnswer)> done_;

  bool stopped_ = false;  // answered, cancelled, timed out or refused: nothing more starts
  std::optional<MessagePlan> plan_;
  std::unordered_map<size_t, uint64_t> transfers_;  // console requests in flight, by message
  size_t extras_ = 0;  // places taken among the caller's requests beyond the POST's own
  std::vector<rpcResponse> responses_;  // in the order of the messages
  size_t answered_ = 0;               // answers given before the time-out ones
  int status_ = 200;                  // the HTTP status the last message started asks for
};

}  // namespace

std::shared_ptr<PendingRequest> uslugaHTTP::dispatchBody(
    const HttpRequest& request, const Access& access, StatusOr<std::string> body, IoThread io,
    std::function<void(HttpAnswer)> done) const {
  const auto refuse = [&](HttpAnswer answer) {
    answerLater(io.ioc, std::move(done), std::move(answer));
  };
  if (!body) {
    refuse(bodyRefusal(body.status()));
    return nullptr;
  }
  const std::string_view t = trimSpace(*body);
  if (t.empty()) {
    refuse(errorAnswer(withCors(), 400, kParseError, "empty body"));
    return nullptr;
  }
  std::vector<rpcRequest> list;
  const bool batched = t.front() == '[';
  if (batched) {
    auto b = decodeBatch(t);
    if (!b) {
      refuse(errorAnswer(withCors(), 400, kParseError, "parse error"));
      return nullptr;
    }
    list = std::move(*b);
    // Revision 2026-07-28 has no batches: one POST, one message.
    if (std::any_of(list.begin(), list.end(),
                    [&request](const rpcRequest& r) { return modernRequest(r, &request.mcp); }) ||
        isModern(nlohmann::json(), &request.mcp)) {
      refuse(errorAnswer(withCors(), 400, kInvalidRequest,
                    "a request of protocol revision 2026-07-28 is one message, not a batch"));
      return nullptr;
    }
  } else {
    auto r = decodeRequest(t);
    if (!r) {
      refuse(errorAnswer(withCors(), 400, kParseError, "parse error"));
      return nullptr;
    }
    list.push_back(std::move(*r));
  }
  std::string().swap(*body);  // the body is not needed past decoding
  if (list.size() > kMaxMessages) {
    HttpAnswer answer = withCors();
    answer.refusedBy = RefusalReason::batch;
    refuse(errorAnswer(std::move(answer), 400, kInvalidRequest,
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
  for (const rpcRequest& r : list) expected += expectedResponseSize(tools, r) + 1;
  const bool modern = modernHeaders(request.mcp);
  if (!answers->take(expected)) {
    refuse(busyAnswer(modern));
    return nullptr;
  }
  if (Admission admission = traffic->acceptOne(key, modern); !admission.admitted) {
    answers->give(expected);
    refuse(std::move(admission.refusal));
    return nullptr;
  }
  auto exchange = std::make_shared<PostExchange>(*this, request, access, std::move(key),
                                                 std::move(list), batched, expected, io,
                                                 std::move(done));
  exchange->start();
  return exchange;
}

}  // namespace tarvok
