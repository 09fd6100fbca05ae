// SPDX-License-Identifier: Apache-2.0
#include "http/http_request.h"

#include <iterator>
#include <optional>

#include <boost/beast/core/string.hpp>

#include "base/ascii.h"
#include "http/client_address.h"
#include "base/utf8.h"

namespace tarvok {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The view points into req's own storage, so it holds only while req lives unchanged.
std::string_view firstField(const BeastRequest& req, bhttp::field f) {
  const auto it = req.find(f);
  return it == req.end() ? std::string_view() : std::string_view(it->value());
}

std::string requestPath(std::string_view target) {
  if (const size_t s = target.find("://");
      !target.empty() && target.front() != '/' && s != target.npos) {
    const size_t p = target.find_first_of("/?#", s + 3);
    target = p == target.npos || target[p] != '/' ? std::string_view("/") : target.substr(p);
  }
  // The cut comes before decoding, so an escaped %3F or %23 stays part of the path instead of
  // ending it.
  target = target.substr(0, target.find_first_of("?#"));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      out.push_back(target[i]);
      continue;
    }
    // One bad or cut-off escape gives up all decoding: "/a%20b%4" comes back whole, with its %20
    // still escaped.
    if (i + 2 >= target.size() || hexValue(target[i + 1]) < 0 || hexValue(target[i + 2]) < 0)
      return std::string(target);
    // "%2F" gives 2 * 16 + 15 = 47, a '/'. Decoding is done once: "%2541" becomes "%41" and stays
    // so.
    out.push_back(static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2])));
    i += 2;
  }
  return out;
}

bool framingIsSafe(const BeastRequest& req) {
  const auto [firstHost, endHost] = req.equal_range(bhttp::field::host);
  if (std::distance(firstHost, endHost) > 1) return false;
  // (A header folded over lines reaches us unfolded, which RFC 9112 allows.)
  bool encoding = false;
  std::string_view lastCoding;
  // Later lines overwrite lastCoding, so the final coding of the last line decides: "gzip,
  // chunked" leaves "chunked", but a further line "gzip" makes the request fail.
  for (const auto& f : req) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    encoding = true;
    const std::string_view v = f.value();
    const size_t comma = v.rfind(',');
    lastCoding = trimSpace(comma == v.npos ? v : v.substr(comma + 1));
  }
  if (!encoding) return true;
  return req.find(bhttp::field::content_length) == req.end() &&
         beast::iequals(lastCoding, "chunked");
}

HttpRequest adaptRequest(const BeastRequest& req, const TrustedNetworks& trusted,
                         std::string_view remote) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.path = requestPath(req.target());
  out.authorization = firstField(req, bhttp::field::authorization);
  out.accept = firstField(req, bhttp::field::accept);
  out.userAgent = firstField(req, bhttp::field::user_agent);
  out.host = firstField(req, bhttp::field::host);
  if (const auto it = req.find(bhttp::field::origin); it != req.end())
    out.origin = std::string(it->value());
  const auto optional = [&req](std::string_view name) -> std::optional<std::string> {
    const auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string(it->value());
  };
  // Only the first repeated name, in this order, is reported; the values read below are still
  // those of the first line.
  for (const char* name : {"MCP-Protocol-Version", "Mcp-Method", "Mcp-Name"}) {
    if (req.count(name) > 1) {
      out.repeatedHeader = name;
      break;
    }
  }
  out.mcp.protocolVersion = optional("MCP-Protocol-Version");
  out.mcp.method = optional("Mcp-Method");
  out.mcp.name = optional("Mcp-Name");
  // A trace context split over several header lines is not one we can
  // trust to be whole.
  if (req.count("traceparent") == 1) out.mcp.traceparent = *optional("traceparent");
  if (req.count("tracestate") == 1) out.mcp.tracestate = *optional("tracestate");
  std::string forwarded;
  // Lines are joined in the order received, so "a" and "b, c" reach adresKlienta as one list, "a,
  // b, c".
  for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
    if (!forwarded.empty()) forwarded.append(", ");
    forwarded.append(it->value());
  }
  out.address = adresKlienta(trusted, forwarded, remote);
  return out;
}

}  // namespace tarvok
