// SPDX-License-Identifier: Apache-2.0
#include "console/transfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <utility>

#include "base/environment.h"
#include "base/utf8.h"
#include "base/ascii.h"
#include "console/exchange_rules.h"

namespace tarvok {
namespace {

// ---- the exchange with the service ----------------------------------------

// What one transfer has seen so far. The header callback tells apart the
// responses that libcurl follows from the final one, because a failure after
// the final response's headers is reported differently from no answer at all.
using Transfer = CurlTransfer::TransferState;

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  if (hasPrefixFoldAscii(line, "http/")) {
    const size_t sp = line.find(' ');
    const StatusOr<int64_t> status =
        sp == std::string_view::npos ? Status::invalidArgument("no status")
                                     : decimalIn(line.substr(sp + 1, 3), 100, 999);
    t->status = status ? static_cast<int>(*status) : 0;
    t->location = false;
    t->finalHeaders = false;
    t->body.clear();
    t->cut = false;
  } else if (hasPrefixFoldAscii(line, "location:")) {
    t->location = !trimSpace(line.substr(9)).empty();
  } else if (hasPrefixFoldAscii(line, "content-length:")) {
    const StatusOr<int64_t> length =
        decimalIn(trimSpace(line.substr(15)), 1, std::numeric_limits<int64_t>::max());
    if (length) t->body.reserve(std::min<size_t>(static_cast<size_t>(*length), kMaxReplyBody));
  } else if (line == "\r\n" || line == "\n") {
    const bool followed = t->status >= 300 && t->status < 400 && t->location;
    t->finalHeaders = t->status >= 200 && !followed;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = kMaxReplyBody - t->body.size();
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  // Stop reading here: the rest would only be dropped, and a huge answer
  // should not keep the exchange busy.
  t->body.append(data, room);
  t->cut = true;
  return 0;
}

std::once_flag curlInit;

// Loopback never goes through a proxy, whatever the environment says about
// other hosts: the collector listens on this machine.
const std::string& noProxy() {
  static const std::string list = [] {
    std::string l;
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      l = environmentValue(name);
      if (!l.empty()) break;
    }
    if (l == "*") return l;
    if (!l.empty()) l.push_back(',');
    l.append("localhost,127.0.0.0/8,::1");
    return l;
  }();
  return list;
}

// libcurl's own words: the detailed text of the error buffer when it has
// one, else the generic text of the code.
std::string curlMessage(CURLcode rc, const char* errbuf) {
  const std::string_view detail = trimSpace(errbuf);
  return oneLine(detail.empty() ? std::string_view(curl_easy_strerror(rc)) : detail);
}

// The method and its body on the handle. A POST without a body still sends
// an empty one, and loses libcurl's default form Content-Type.
void setMethod(CURL* h, const std::string& method, const std::string* body, curl_slist** headers) {
  const bool post = method == "POST";
  if (body != nullptr || post || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body != nullptr ? body->data() : "");
    if (body == nullptr) *headers = curl_slist_append(*headers, "Content-Type:");
    // CUSTOMREQUEST would keep the word across a 303; a plain POST turns
    // into a GET there as it should.
    if (!post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// Ok when libcurl can use the url, else the parser's complaint. Any
// syntactically valid scheme passes here: the transfer itself then refuses
// everything but http and https, as an unreachable service.
Status checkUrl(const std::string& url) {
  if (url.find('\0') != std::string::npos)
    return Status::invalidArgument("invalid URL: it contains a NUL byte");
  CURLU* u = curl_url();
  if (u == nullptr) return Status::internal("invalid URL: out of memory");
  const CURLUcode rc =
      curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return Status();
  return Status::invalidArgument(oneLine("invalid URL \"" + url + "\": " + curl_url_strerror(rc)));
}

// Set once at start, before any exchange; read-only afterwards.
ConsoleTransport transport;

long curlHttpVersion(ConsoleHttp http) {
  switch (http) {
    case ConsoleHttp::negotiate:
      return CURL_HTTP_VERSION_2TLS;
    case ConsoleHttp::priorKnowledge:
      return CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    case ConsoleHttp::http1:
      break;
  }
  return CURL_HTTP_VERSION_1_1;
}

// HTTP/2 is asked for only where it can come: over TLS, or over plain http
// with prior knowledge. A request that may become a stream waits for a
// connection still being set up to say whether it multiplexes, rather than
// opening one of its own; a plain http request asking for HTTP/2 would wait
// in the same way, for each HTTP/1.1 answer in turn.
long httpVersionFor(std::string_view url) {
  if (transport.http == ConsoleHttp::negotiate && !hasPrefixFoldAscii(url, "https://"))
    return CURL_HTTP_VERSION_1_1;
  return curlHttpVersion(transport.http);
}

void setHttpVersion(CURL* h, std::string_view url) {
  const long version = httpVersionFor(url);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, version == CURL_HTTP_VERSION_1_1 ? 0L : 1L);
}

std::string versionText(unsigned v) {
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." +
         std::to_string(v & 0xFF);
}

}  // namespace

StatusOr<ConsoleTransport> readConsoleTransport(std::string_view http2, std::string_view caFile,
                                                unsigned libcurlVersion) {
  ConsoleTransport t;
  // The values are taken as written, as the other settings are: "Off" is
  // more likely a typing slip than a wish, and starting on a guess would
  // hide it.
  const std::string_view v = http2;
  if (v.empty() || v == "auto") {
    t.http = ConsoleHttp::negotiate;
  } else if (v == "prior-knowledge") {
    if (libcurlVersion < kPriorKnowledgeReuseFixed)
      return Status::invalidArgument("TARVOK_CONSOLE_HTTP2=prior-knowledge needs libcurl " +
                        versionText(kPriorKnowledgeReuseFixed) + " or later (this one is " +
                        versionText(libcurlVersion) +
                        ", which cannot reuse such a connection); use auto with an https console");
    t.http = ConsoleHttp::priorKnowledge;
  } else if (v == "off") {
    t.http = ConsoleHttp::http1;
  } else {
    return Status::invalidArgument(
        "TARVOK_CONSOLE_HTTP2 must be auto, prior-knowledge or off, not \"" +
        oneLine(std::string(http2)) + "\"");
  }
  if (!caFile.empty()) {
    t.caFile = caFile;
    // A directory opens as a stream on Linux, and libcurl would only fail
    // on the first https request; only a file that gives a byte will do.
    std::error_code ec;
    if (std::filesystem::is_directory(t.caFile, ec))
      return Status::invalidArgument("TARVOK_CONSOLE_CA_FILE: " + oneLine(t.caFile) +
                                     " is a directory, not a PEM file");
    std::ifstream in(t.caFile);
    if (!in.good() || in.peek() == std::ifstream::traits_type::eof())
      return Status::invalidArgument("TARVOK_CONSOLE_CA_FILE: cannot read " + oneLine(t.caFile));
  }
  return StatusOr<ConsoleTransport>(std::move(t));
}

unsigned runningLibcurl() { return curl_version_info(CURLVERSION_NOW)->version_num; }

void useConsoleTransport(ConsoleTransport t) { transport = std::move(t); }

bool mayMultiplex(std::string_view url) { return httpVersionFor(url) != CURL_HTTP_VERSION_1_1; }

void curlGlobalInit() {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransfer::~CurlTransfer() { curl_slist_free_all(headers_); }

Status CurlTransfer::prepare(CURL* h, const Target& target, const ConsoleRequest& p) {
  base_ = target.baza;
  path_ = p.path;
  method_ = methodOf(p);
  if (!validMethod(method_))
    return Status::invalidArgument(oneLine("invalid method \"" + method_ + "\""));
  if (!target.url.empty()) {
    url_ = target.url;
  } else {
    url_ = base_ + p.path;
    if (!p.query.empty()) {
      url_.push_back('?');
      url_.append(encodeQuery(p.query));
    }
  }
  if (Status s = checkUrl(url_); !s.ok()) return s;

  token_ = target.token;
  if (!validHeaderValue(token_))
    return Status::invalidArgument(
        oneLine("cannot reach " + base_ + ": the token is not a valid header value"));

  body_ = p.body;
  const std::string* body = body_ ? &*body_ : nullptr;
  headers_ = curl_slist_append(headers_, "Accept: application/json");
  if (!token_.empty())
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token_).c_str());
  if (body != nullptr) headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  // The trace context was checked for its format, so it cannot break the
  // header block.
  if (!p.traceparent.empty() && validHeaderValue(p.traceparent)) {
    headers_ = curl_slist_append(headers_, ("traceparent: " + p.traceparent).c_str());
    if (!p.tracestate.empty() && validHeaderValue(p.tracestate))
      headers_ = curl_slist_append(headers_, ("tracestate: " + p.tracestate).c_str());
  }
  headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip
  setMethod(h, method_, body, &headers_);

  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  // An escaped id may still be ".."; it must reach the service as written.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent().c_str());
  setHttpVersion(h, url_);
  if (!transport.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, transport.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without CURLOPT_UNRESTRICTED_AUTH libcurl drops our Authorization header
  // as soon as a redirect leaves the first request's host, port or scheme.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, target.redirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(target.limit.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy().c_str());
  // A proxy's answer to CONNECT must not pass for the service's headers.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state_);
  return Status();
}

StatusOr<std::string> CurlTransfer::result(CURL* h, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && state_.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string message = curlMessage(rc, errbuf_);
    if (!state_.finalHeaders || rc == CURLE_TOO_MANY_REDIRECTS)
      message = oneLine("cannot reach " + base_ + ": " + message);
    if (rc == CURLE_OPERATION_TIMEDOUT) return Status::timedOut(std::move(message));
    // Before the answer's headers the service was never reached; after
    // them it went away in the middle of the answer.
    if (!state_.finalHeaders || rc == CURLE_TOO_MANY_REDIRECTS)
      return Status::unreachable(std::move(message));
    return Status::reset(std::move(message));
  }
  // libcurl takes a connection that closes inside the header block for a
  // complete answer with an empty body; no final response arrived.
  if (!state_.finalHeaders)
    return Status::unreachable(
        "cannot reach " + base_ + ": the connection closed in the middle of the answer's headers");
  return resultOfReply(status, std::move(state_.body), path_);
}

}  // namespace tarvok
