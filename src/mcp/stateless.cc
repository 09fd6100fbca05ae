// SPDX-License-Identifier: Apache-2.0
#include "mcp/stateless.h"

#include <openssl/evp.h>

#include <array>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "base/build_info.h"
#include "base/json_write.h"
#include "mcp/methods.h"
#include "mcp/prompts.h"
#include "mcp/jsonrpc.h"

namespace tarvok {
namespace {

using nlohmann::json;

// Keys are matched exactly, case included. Either of the first two makes isModern answer true,
// while checkMeta demands both, so a request with just one is refused as a malformed modern
// request instead of being answered like a handshake one.
constexpr const char* kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr const char* kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr const char* kClientInfoKey = "io.modelcontextprotocol/clientInfo";
constexpr const char* kLogLevelKey = "io.modelcontextprotocol/logLevel";
constexpr const char* kServerInfoKey = "io.modelcontextprotocol/serverInfo";

constexpr std::array<std::string_view, 8> kLogLevels = {
    "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

// Upper-case digits are refused, because W3C trace context ids are written in lower-case hex.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool allHex(std::string_view s) {
  for (char c : s)
    if (!isHex(c)) return false;
  return true;
}

bool allZero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

// Visible ASCII, space and tab, as an HTTP field value may hold.
bool headerSafe(std::string_view s) {
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The tracestate key: a lower-case simple key, or tenant@system.
bool tracestateKey(std::string_view k) {
  // The first character has a stricter rule than the rest. A tenant may start with a digit and run
  // to 241 characters, a system must start with a letter and stop at 14; with the "@" that makes
  // 256, the limit of a simple key.
  const auto part = [](std::string_view p, size_t most, bool digitFirst) {
    if (p.empty() || p.size() > most) return false;
    const char f = p.front();
    if (!((f >= 'a' && f <= 'z') || (digitFirst && f >= '0' && f <= '9'))) return false;
    for (char c : p.substr(1))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
            c == '/'))
        return false;
    return true;
  };
  // The split is at the first "@"; a second one lands in the system part, whose character set
  // refuses it.
  const size_t at = k.find('@');
  if (at == std::string_view::npos) return part(k, 256, false);
  return part(k.substr(0, at), 241, true) && part(k.substr(at + 1), 14, false);
}

// Comma and "=" delimit list members, so neither may occur in a value: "k=a=b" is split at its
// first "=" and fails here on "a=b".
bool tracestateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v)
    if (c < 0x20 || c > 0x7E || c == ',' || c == '=') return false;
  return true;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The refusal of a request whose _meta lacks a required key or holds a
// malformed one.
ModernCheck invalidMeta(std::string what) {
  return ModernCheck::refuse({400, kInvalidParams, "invalid params: " + std::move(what), ""});
}

// Passing guarantees that _meta is an object with a non-empty string version, which checkModern
// then reads without testing again. Whether that version is supported is not decided here.
ModernCheck checkMeta(const json& params) {
  const json* meta = metaOf(params);
  if (meta == nullptr)
    return invalidMeta(std::string("params._meta must carry ") + kVersionKey + " and " +
                       kCapabilitiesKey);
  const auto it = meta->find(kVersionKey);
  if (it == meta->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return invalidMeta(std::string("_meta must carry ") + kVersionKey + " as a string");
  const auto caps = meta->find(kCapabilitiesKey);
  if (caps == meta->end() || !caps->is_object())
    return invalidMeta(std::string("_meta must carry ") + kCapabilitiesKey + " as an object");
  // clientInfo is optional, but once present it must be complete. Empty strings pass;
  // modernClientInfo then yields no label for an empty name.
  if (const auto info = meta->find(kClientInfoKey); info != meta->end()) {
    // When info is no object, both iterators are set to end() and the is_object test below comes
    // first, so neither is dereferenced.
    const auto name = info->is_object() ? info->find("name") : info->end();
    const auto version = info->is_object() ? info->find("version") : info->end();
    if (!info->is_object() || name == info->end() || !name->is_string() ||
        version == info->end() || !version->is_string())
      return invalidMeta(std::string(kClientInfoKey) +
                         " must be an object with a name and a version");
  }
  if (const auto level = meta->find(kLogLevelKey); level != meta->end()) {
    bool known = false;
    // The match is exact: "warning" is known, "Warning" is not, and a value that is no string
    // matches nothing.
    for (std::string_view l : kLogLevels) known = known || (level->is_string() && *level == l);
    if (!known) return invalidMeta(std::string(kLogLevelKey) + " must be a logging level");
  }
  return ModernCheck::serve();
}

ModernCheck mismatch(std::string message) {
  return ModernCheck::refuse({400, kHeaderMismatch, std::move(message), ""});
}

// The header checks of a request (not a notification) over HTTP.
ModernCheck checkHeaders(const rpcRequest& r, const json& params, const McpHeaders& h) {
  if (!h.method) return mismatch("header mismatch: the Mcp-Method header is missing");
  if (*h.method != r.Method)
    return mismatch("header mismatch: the Mcp-Method header " + tarvok::quoted(*h.method) +
                    " does not match the body's method " + tarvok::quoted(r.Method));
  // Only these two methods carry a tool or prompt name, so for others the Mcp-Name header is
  // neither required nor compared.
  if (r.Method != "tools/call" && r.Method != "prompts/get") return ModernCheck::serve();
  const json* name = params.is_object() ? memberAnyCase(params, "name") : nullptr;
  // A missing or non-string name is compared as "", so only a header that is present and decodes
  // to nothing agrees with it.
  const std::string body = name && name->is_string() ? name->get<std::string>() : "";
  if (!h.name) return mismatch("header mismatch: the Mcp-Name header is missing");
  // Starting out as an error lets a header with forbidden bytes share the refusal of one that
  // fails to decode. The byte check is on the raw header: a name outside visible ASCII has to
  // arrive in the base64 form, and its decoded bytes are only compared with the body.
  StatusOr<std::string> header = Status::invalidArgument("not a header value");
  if (headerSafe(*h.name)) header = decodeHeaderValue(*h.name);
  if (!header) return mismatch("header mismatch: the Mcp-Name header is not a valid value");
  if (*header != body)
    return mismatch("header mismatch: the Mcp-Name header " + tarvok::quoted(*header) +
                    " does not match the body's name " + tarvok::quoted(body));
  return ModernCheck::serve();
}

json serverInfoMeta() {
  // nlohmann turns a braced list into an object when every element is a pair starting with a
  // string, hence the extra level of braces around the single key.
  return {{kServerInfoKey, {{"name", "tarvok"}, {"version", wersja}}}};
}

}  // namespace

// The pointer leads into params and is valid only while params lives unchanged.
const json* metaOf(const json& params) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find("_meta");
  return it != params.end() && it->is_object() ? &*it : nullptr;
}

// The presence of a key is enough, whatever its value, so that a malformed value is refused by
// checkMeta and not mistaken for a handshake request.
bool isModern(const json& params, const McpHeaders* http) {
  if (const json* meta = metaOf(params);
      meta && (meta->contains(kVersionKey) || meta->contains(kCapabilitiesKey)))
    return true;
  return http != nullptr && modernHeaders(*http);
}

// Any unlisted version counts, even an unknown one, so it reaches checkModern and is told which
// version is supported. An empty header counts as none.
bool modernHeaders(const McpHeaders& http) {
  if (!http.protocolVersion || http.protocolVersion->empty()) return false;
  for (std::string_view v : kHandshakeVersions)
    if (*http.protocolVersion == v) return false;
  return true;
}

bool modernRequest(const rpcRequest& r, const McpHeaders* http) {
  if (r.Params.empty()) return isModern(json(), http);
  // With exceptions off, malformed text parses to a discarded value. That is no object, so metaOf
  // finds nothing and the headers alone decide.
  return isModern(json::parse(r.Params.begin(), r.Params.end(), nullptr, false), http);
}

// The order fixes which error a client sees: version header present, _meta well formed, the two
// versions equal, the version supported, and last the method and name headers. Without http the
// header steps are skipped.
ModernCheck checkModern(const rpcRequest& r, const json& params, const McpHeaders* http) {
  if (http && !http->protocolVersion)
    return mismatch("header mismatch: the MCP-Protocol-Version header is missing");
  if (ModernCheck meta = checkMeta(params); meta.refused) return meta;
  const std::string& version = metaOf(params)->at(kVersionKey).get_ref<const std::string&>();
  if (http && *http->protocolVersion != version)
    return mismatch("header mismatch: the MCP-Protocol-Version header " +
                    tarvok::quoted(*http->protocolVersion) +
                    " does not match the _meta protocol version " + tarvok::quoted(version));
  // Header and body already agree at this point, so a client consistently asking for another
  // version gets kUnsupportedVersion with the supported list, not a header mismatch.
  if (version != kModernVersion) {
    json data = {{"requested", version}, {"supported", json::array({kModernVersion})}};
    return ModernCheck::refuse(
        {400, kUnsupportedVersion, "Unsupported protocol version", compact(data)});
  }
  if (http) return checkHeaders(r, params, *http);
  return ModernCheck::serve();
}

// Tolerates absent or malformed clientInfo, so it does not depend on checkModern having passed.
std::string modernClientInfo(const json& params) {
  const json* meta = metaOf(params);
  if (meta == nullptr) return "";
  const auto info = meta->find(kClientInfoKey);
  if (info == meta->end() || !info->is_object()) return "";
  const auto name = info->find("name");
  const auto version = info->find("version");
  return clientLabel(name == info->end() ? nullptr : &*name,
                     version == info->end() ? nullptr : &*version);
}

// Name "cli" with version "1.2" gives "cli/1.2"; with an empty or non-string version it gives
// "cli".
std::string clientLabel(const json* name, const json* version) {
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) return "";
  std::string out = name->get<std::string>();
  if (version && version->is_string() && !version->get_ref<const std::string&>().empty())
    out.append("/").append(version->get_ref<const std::string&>());
  return out;
}

std::string discoverResult(bool demo) {
  json meta = serverInfoMeta();
  // A reference into meta: the additions below must be made before meta is moved into the result.
  json& info = meta[kServerInfoKey];
  info["title"] = "Tarvok";
  info["description"] =
      "What is slow or failing in PHP applications, from the Tarvok request tracing service";
  info["websiteUrl"] = kDocsUrl;
  const json result = {
      {"_meta", std::move(meta)},
      {"cacheScope", kDiscoverScope},
      {"capabilities", {{"prompts", json::object()}, {"tools", json::object()}}},
      {"instructions", instrukcje(demo)},
      {"resultType", "complete"},
      {"supportedVersions", json::array({kModernVersion})},
      {"ttlMs", kListTtlMs},
  };
  return compact(result);
}

std::string modernResult(std::string_view result, const char* cacheScope) {
  if (cacheScope != nullptr) {
    // A list is small: rebuilt whole, its members stay in key order.
    json r = json::parse(result.begin(), result.end(), nullptr, false);
    // Text that does not parse, or is no object, is replaced by an empty object, so the additions
    // below still form a valid result.
    if (!r.is_object()) r = json::object();
    r["_meta"] = serverInfoMeta();
    r["resultType"] = "complete";
    r["ttlMs"] = kListTtlMs;
    r["cacheScope"] = cacheScope;
    return compact(r);
  }
  // A tool's answer can be megabytes; the members go in without a re-parse.
  // "_meta" sorts before every member of a tool or prompt result and
  // "resultType" after them (content, description, isError, messages).
  if (result.size() < 2 || result.front() != '{' || result.back() != '}')
    return std::string(result);
  // {"content":[]} becomes {"_meta":{...},"content":[],"resultType":"complete"}. Existing members
  // are not inspected, so a result that already had _meta or resultType would carry it twice.
  std::string out = "{\"_meta\":" + compact(serverInfoMeta());
  const std::string_view inner = result.substr(1, result.size() - 2);
  // "{}" has no inner text and gets no comma. The test is for length, not for members, so the
  // result must be compact: a lone space between the braces would count as a member.
  if (!inner.empty()) out.append(",").append(inner);
  out.append(",\"resultType\":\"complete\"}");
  return out;
}

bool validTraceparent(std::string_view v) {
  // version "-" trace-id "-" parent-id "-" flags; a later version may add
  // fields after a further "-", which are not ours to forward.
  if (v.size() < 55 || (v.size() > 55 && v[55] != '-')) return false;
  // The length check above makes these indexes valid: 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters,
  // with dashes at 2, 35 and 52.
  if (v[2] != '-' || v[35] != '-' || v[52] != '-') return false;
  const std::string_view version = v.substr(0, 2), trace = v.substr(3, 32),
                         parent = v.substr(36, 16), flags = v.substr(53, 2);
  if (!allHex(version) || !allHex(trace) || !allHex(parent) || !allHex(flags)) return false;
  // The standard reserves version "ff" and all-zero ids as invalid.
  if (version == "ff" || allZero(trace) || allZero(parent)) return false;
  // Version "00" is exactly 55 characters long; only another version, such as "01", may have more
  // after a dash.
  return version != "00" || v.size() == 55;
}

bool validTracestate(std::string_view v) {
  if (v.empty() || v.size() > 512) return false;
  size_t members = 0;
  while (true) {
    const size_t comma = v.find(',');
    const std::string_view member = trimOws(v.substr(0, comma));
    // Empty members are skipped and not counted: "a=1,,b=2" has two. The increment stands last in
    // the condition below, so only well-formed members count, and the 33rd refuses the whole list.
    if (!member.empty()) {
      const size_t eq = member.find('=');
      if (eq == std::string_view::npos || !tracestateKey(member.substr(0, eq)) ||
          !tracestateValue(member.substr(eq + 1)) || ++members > 32)
        return false;
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  // Refuses a list made of nothing but commas and blanks.
  return members > 0;
}

TraceContext traceFrom(const json* meta, const McpHeaders* http) {
  if (meta != nullptr) {
    const auto parent = meta->find("traceparent");
    if (parent != meta->end() && parent->is_string() &&
        validTraceparent(parent->get_ref<const std::string&>())) {
      // Cutting to 55 characters drops the extra fields of a later version while keeping its
      // version prefix.
      TraceContext t{parent->get<std::string>().substr(0, 55), ""};
      const auto state = meta->find("tracestate");
      if (state != meta->end() && state->is_string() &&
          validTracestate(state->get_ref<const std::string&>()))
        t.tracestate = state->get<std::string>();
      // Returns even when the tracestate was missing or malformed; falling through could pair this
      // request's _meta with the headers' trace.
      return t;
    }
  }
  if (http != nullptr && validTraceparent(http->traceparent)) {
    return {http->traceparent.substr(0, 55),
            validTracestate(http->tracestate) ? http->tracestate : std::string()};
  }
  return {};
}

StatusOr<std::string> decodeHeaderValue(std::string_view v) {
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  // The length test keeps the two markers from overlapping: "=?base64?=" both starts and ends
  // correctly, but its 10 characters are fewer than 9 + 2, and the subtraction below would wrap
  // around.
  if (v.size() < kOpen.size() + kClose.size() || !v.starts_with(kOpen) || !v.ends_with(kClose))
    return std::string(v);
  const std::string_view b64 = v.substr(kOpen.size(), v.size() - kOpen.size() - kClose.size());
  const auto notBase64 = [] { return Status::invalidArgument("the encoded value is not base64"); };
  if (b64.size() % 4 != 0) return notBase64();
  // Each four base64 characters decode to three bytes, so this is the most the decoder can write.
  std::string out(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) return notBase64();
  // EVP_DecodeBlock counts padding as decoded zero bytes: "YQ==" returns 3, and taking off its two
  // "=" leaves the single byte "a". Left in, those zeros would make the name differ from the
  // body's.
  size_t padding = 0;
  for (size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && padding < 2; --i) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace tarvok
