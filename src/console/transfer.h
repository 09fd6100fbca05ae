// SPDX-License-Identifier: Apache-2.0
// One exchange with the tracing service on a libcurl easy handle: how the
// console client (client_async.h) sets a request up and reads its reply on
// libcurl's road: the 30 s limit, at most 10 redirects, the token towards
// the first host only, and libcurl's failures as the agent's messages
// ("cannot reach …"). What holds on either road (the query, the 8 MiB cap,
// the result of a status) is in exchange_rules.h.
//
// A CurlTransfer owns everything the handle points at while the transfer runs, so
// it must stay where it is (it cannot be copied or moved) until result() has
// been read and the handle reset or freed.
#ifndef TARVOK_TRANSFER_H_
#define TARVOK_TRANSFER_H_

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "console/console_request.h"

namespace tarvok {

// libcurl's global set-up, done once before the first handle.
void curlGlobalInit();

// Which HTTP the console is spoken to in. With HTTP/2 the requests in flight
// share a few connections as streams instead of holding a connection, and a
// descriptor, each.
enum class ConsoleHttp {
  negotiate,       // HTTP/2 where TLS offers it (ALPN), else HTTP/1.1
  priorKnowledge,  // as negotiate, and HTTP/2 from the first byte over plain http
  http1,           // HTTP/1.1 only
};

// How every exchange with the console travels, chosen once at start.
struct ConsoleTransport {
  ConsoleHttp http = ConsoleHttp::negotiate;
  std::string caFile;  // a PEM bundle of the CAs to trust; "": the system's
};

// The first libcurl that keeps an HTTP/2 prior-knowledge connection usable
// after its first request (older ones fail every later request on it).
constexpr unsigned kPriorKnowledgeReuseFixed = 0x080000;  // 8.0.0

// Reads the two settings: http2 is "auto" (or empty), "prior-knowledge" or
// "off", exactly; caFile, when not empty, must be a file that can be read
// and is not empty.
// libcurlVersion is the running libcurl's version_num: prior knowledge is
// refused on one that cannot reuse such a connection, since without reuse
// every call would pay a connection of its own. Fails with the message for
// the operator.
StatusOr<ConsoleTransport> readConsoleTransport(std::string_view http2, std::string_view caFile,
                                                unsigned libcurlVersion);

// The running libcurl's version_num.
unsigned runningLibcurl();

// Every exchange set up from now on travels as t says. Called at start,
// before any request; the default is ConsoleTransport{}.
void useConsoleTransport(ConsoleTransport t);

// The most console requests that share one connection as HTTP/2 streams.
// HTTP mode's descriptor budget counts one console connection for this many
// requests in flight when the console may be spoken to in HTTP/2.
inline constexpr int64_t kStreamsPerConsoleConnection = 100;

// Whether a request to url may travel as an HTTP/2 stream under the
// transport in use: over TLS unless HTTP/2 is off, over plain http only with
// prior knowledge.
bool mayMultiplex(std::string_view url);

class CurlTransfer {
 public:
  CurlTransfer() = default;
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Who a request goes to: the base URL (no trailing "/"), the token ("" for
  // none) and the time limit of the whole exchange. A request taken over
  // half way (a redirect met on a kept connection, plain_http.h) goes to
  // url instead of the base, path and query, and follows at most redirects
  // more; messages still name the base.
  struct Target {
    std::string_view baza;
    std::string token;
    std::chrono::milliseconds limit;
    std::string_view url = {};
    long redirects = 10;
  };

  // Sets h up for p. Fails, with the message for the agent, when nothing can
  // be sent.
  Status prepare(CURL* h, const Target& target, const ConsoleRequest& p);

  // The agent's result of a transfer that ended with rc: the reply's body,
  // or a failure coded timed out (the exchange's limit), unreachable (no
  // reply's headers came), reset (the reply broke off), refused (the
  // service said no: 401, 403, 404 or another status) or invalid argument
  // (set-up could not send it).
  StatusOr<std::string> result(CURL* h, CURLcode rc);

  // What the header and body callbacks see; public for them only.
  struct TransferState {
    std::string body;
    bool cut = false;           // the body reached the cap and the rest was dropped
    int status = 0;             // of the header block being read
    bool location = false;      // that block carries a Location header
    bool finalHeaders = false;  // the headers of a response that is not followed arrived
  };

 private:
  std::string base_, path_, url_, method_, token_;
  std::optional<std::string> body_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = "";
  TransferState state_;
};

}  // namespace tarvok

#endif  // TARVOK_TRANSFER_H_
