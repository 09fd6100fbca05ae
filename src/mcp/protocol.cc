// SPDX-License-Identifier: Apache-2.0
#include "mcp/protocol.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/build_info.h"
#include "base/ascii.h"
#include "base/json_write.h"
#include "mcp/methods.h"
#include "mcp/prompts.h"
#include "base/utf8.h"

namespace tarvok {
namespace {

using nlohmann::json;

// What initialize answers a client that names no version, or one this server
// does not speak. It is not the newest version served (2025-11-25 is), and
// stays what such a client has always been answered.
constexpr const char* kFallbackVersion = "2025-06-18";

json parseParams(std::string_view params) {
  return json::parse(params.begin(), params.end(), nullptr, false);
}

rpcResponse errorResponse(const rpcRequest& r, int64_t code, std::string message) {
  rpcResponse out;
  out.ID = r.ID;
  out.Error = rpcError{code, std::move(message)};
  return out;
}

rpcResponse resultResponse(const rpcRequest& r, std::string result) {
  rpcResponse out;
  out.ID = r.ID;
  out.Result = std::move(result);
  return out;
}

std::string textResult(std::string_view text, bool isError) {
  std::string out = "{\"content\":[{\"text\":";
  writeString(out, text);
  out.append(",\"type\":\"text\"}]");
  if (isError) out.append(",\"isError\":true");
  out.push_back('}');
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

// The version to answer initialize with: the one asked for when this server
// speaks it, else kFallbackVersion.
std::string versionFrom(const json& p) {
  const json* v = memberAnyCase(p, "protocolVersion");
  if (!v || !v->is_string()) return kFallbackVersion;
  const auto& asked = v->get_ref<const std::string&>();
  for (const std::string_view known : kHandshakeVersions)
    if (asked == known) return asked;
  return kFallbackVersion;
}

}  // namespace

std::string quoteEscaped(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = utf8Sequence(s, i, &cp);
    if (n == 0) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      out.append("\\x").push_back(kHexLower[b >> 4]);
      out.push_back(kHexLower[b & 0xF]);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out.append("\\x").push_back(kHexLower[cp >> 4]);
          out.push_back(kHexLower[cp & 0xF]);
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 ||
                   (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
                   (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF) {
          // Invisible or formatting characters are shown by number.
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out.append(buf);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string wersjaKlienta(std::string_view params) {
  if (params.empty()) return kFallbackVersion;
  return versionFrom(parseParams(params));
}

std::vector<std::string> nazwyNarzedzi(const std::vector<toolSpec>& tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.Name);
  return names;
}

namespace {

std::string initializeResult(bool demo, const json& params) {
  json result = {
      {"protocolVersion", versionFrom(params)},
      {"capabilities", {{"tools", json::object()}, {"prompts", json::object()}}},
      {"serverInfo", {{"name", "tarvok"}, {"version", wersja}}},
      {"instructions", instrukcje(demo)},
  };
  return compact(result);
}

// The caller's clientInfo as "name/version", or "name" without a version;
// empty when there is no name.
std::string clientInfoFrom(const json& params) {
  const json* info = memberAnyCase(params, "clientInfo");
  if (!info) return "";
  return clientLabel(memberAnyCase(*info, "name"), memberAnyCase(*info, "version"));
}

// The hints of a tool (see toolSpec), members in key order.
std::string annotations(const toolSpec& t) {
  if (!t.zapis) return "{\"openWorldHint\":false,\"readOnlyHint\":true}";
  return std::string("{\"destructiveHint\":false,\"idempotentHint\":") +
         (t.idempotent ? "true" : "false") + ",\"openWorldHint\":false,\"readOnlyHint\":false}";
}

// The tools, each with exactly name, description and inputSchema for the
// handshake revisions; a modern list adds the title and the hints.
std::string toolsListResult(const std::vector<toolSpec>& tools, bool modern) {
  std::string out = "{\"tools\":[";
  for (size_t i = 0; i < tools.size(); ++i) {
    const toolSpec& t = tools[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    if (modern) out.append("\"annotations\":").append(annotations(t)).push_back(',');
    out.append("\"description\":");
    writeString(out, t.Description);
    out.append(",\"inputSchema\":");
    out.append(t.InputSchema ? *t.InputSchema : std::string("{}"));
    out.append(",\"name\":");
    writeString(out, t.Name);
    if (modern && !t.title.empty()) {
      out.append(",\"title\":");
      writeString(out, t.title);
    }
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

// The tools/list results of a tool list, legacy and modern, made once per
// list: they are the same for every caller of the list, and a batch may ask
// for a list a hundred times. A list is known by its tools (schema, name,
// description, title and hints), so a list rebuilt with other tools is never
// answered from an older one; the cache holds the schemas, so their addresses
// cannot come back for other tools. Each thread keeps its own few lists,
// without a lock.
struct ListTexts {
  std::string legacy, modern;
};

bool sameTools(const std::vector<toolSpec>& a, const std::vector<toolSpec>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].InputSchema != b[i].InputSchema || a[i].Name != b[i].Name ||
        a[i].Description != b[i].Description || a[i].title != b[i].title ||
        a[i].zapis != b[i].zapis || a[i].idempotent != b[i].idempotent)
      return false;
  }
  return true;
}

const ListTexts& listTexts(const std::vector<toolSpec>& tools) {
  struct Entry {
    std::vector<toolSpec> tools;
    ListTexts texts;
  };
  constexpr size_t kLists = 8;  // more than any run serves: full, demo, local
  thread_local std::vector<Entry> lists;
  for (const Entry& e : lists)
    if (sameTools(e.tools, tools)) return e.texts;
  if (lists.size() >= kLists) lists.erase(lists.begin());
  std::string legacy = toolsListResult(tools, false);
  std::string modern = modernResult(toolsListResult(tools, true), kToolsScope);
  lists.push_back({tools, {std::move(legacy), std::move(modern)}});
  return lists.back().texts;
}

// The prompt catalogue is the same for every caller.
const std::string& promptListText(bool modern) {
  static const std::string legacy = promptList();
  static const std::string modernText = modernResult(legacy, kPromptsScope);
  return modern ? modernText : legacy;
}

// A tool name that is not in the list is -32601 for the handshake
// revisions and invalid params (-32602) for revision 2026-07-28.
void callTool(const std::vector<toolSpec>& tools, const rpcRequest& r, const json& p, Step& k) {
  if (r.Params.empty() || p.is_discarded() || !(p.is_object() || p.is_null())) {
    k.response = errorResponse(r, kInvalidParams, "invalid params");
    return;
  }
  const json* name = memberAnyCase(p, "name");
  const json* arguments = memberAnyCase(p, "arguments");
  // The call log and the metrics name the tool even when its arguments are
  // refused.
  k.tool = name && name->is_string() ? name->get<std::string>() : "";
  if ((name && !name->is_string() && !name->is_null()) ||
      (arguments && !arguments->is_object() && !arguments->is_null())) {
    k.response = errorResponse(r, kInvalidParams, "invalid params");
    return;
  }

  for (const toolSpec& t : tools) {
    if (t.Name != k.tool) continue;
    static const json empty = json::object();
    const json& args = arguments && arguments->is_object() ? *arguments : empty;
    StatusOr<Plan> plan = Status::internal("internal error: no plan");
    try {
      plan = t.plan(args);
    } catch (const std::exception& e) {
      // A tool must never take the server down; report it like any failure.
      plan = Status::internal(std::string("internal error: ") + e.what());
    }
    if (!plan) {
      k.response = finishCall(r, plan.status(), k.modern);
    } else {
      k.plan = std::move(*plan);
    }
    return;
  }
  k.response = errorResponse(r, k.modern ? kInvalidParams : kMethodNotFound,
                             "unknown tool " + quoteEscaped(k.tool) + "; available: " +
                                  join(nazwyNarzedzi(tools), ", "));
}

rpcResponse getPrompt(const rpcRequest& r, const json& p) {
  const json* name = p.is_object() ? memberAnyCase(p, "name") : nullptr;
  StatusOr<std::string> w =
      getPromptText(name && name->is_string() ? name->get_ref<const std::string&>() : "");
  if (!w) return errorResponse(r, kInvalidParams, w.message());
  return resultResponse(r, std::move(*w));
}

// Revision 2026-07-28: no handshake, every request checked on its own.
void startModern(const std::vector<toolSpec>& tools, bool demo, const rpcRequest& r, const json& p,
                 const McpHeaders* http, Step& k) {
  const std::string& m = r.Method;
  k.modern = true;
  // A notification is never answered, whatever it carries.
  if (r.ID.empty()) return;
  k.clientInfo = modernClientInfo(p);
  if (ModernCheck check = checkModern(r, p, http); check.refused) {
    Refusal& no = check.refusal;
    k.status = no.status;
    k.response = errorResponse(r, no.code, std::move(no.message));
    k.response->Error->data = std::move(no.data);
    return;
  }
  switch (methodOf(m)) {
    case Method::serverDiscover:
      k.response = resultResponse(r, discoverResult(demo));
      break;
    case Method::toolsList:
      k.response = resultResponse(r, listTexts(tools).modern);
      break;
    case Method::toolsCall:
      callTool(tools, r, p, k);
      break;
    case Method::promptsList:
      k.response = resultResponse(r, promptListText(true));
      break;
    case Method::promptsGet:
      k.response = getPrompt(r, p);
      if (!k.response->Error) k.response->Result = modernResult(k.response->Result);
      break;
    default:
      // initialize and ping among them: this revision has neither.
      k.status = 404;
      k.response = errorResponse(r, kMethodNotFound,
                                 "method not found: " + m +
                                     "; supported: server/discover, tools/list, tools/call, "
                                     "prompts/list, prompts/get");
  }
}

// The handshake revisions: initialize first, then the methods of a session.
void startHandshake(const std::vector<toolSpec>& tools, bool demo, const rpcRequest& r,
                    const json& p, Step& k) {
  switch (methodOf(r.Method)) {
    case Method::initialize:
      k.clientInfo = clientInfoFrom(p);
      k.response = resultResponse(r, initializeResult(demo, p));
      break;
    case Method::ping:
      k.response = resultResponse(r, "{}");
      break;
    case Method::toolsList:
      k.response = resultResponse(r, listTexts(tools).legacy);
      break;
    case Method::toolsCall:
      callTool(tools, r, p, k);
      break;
    case Method::promptsList:
      k.response = resultResponse(r, promptListText(false));
      break;
    case Method::promptsGet:
      k.response = getPrompt(r, p);
      break;
    case Method::notificationsInitialized:
    case Method::notificationsCancelled:
      break;  // notifications get no answer
    default:
      if (r.ID.empty()) break;  // nor does any other notification
      k.response = errorResponse(r, kMethodNotFound,
                                 "method not found: " + r.Method +
                                     "; supported: initialize, tools/list, tools/call, "
                                     "prompts/list, prompts/get, ping");
  }
}

}  // namespace

Step odpowiedz(const std::vector<toolSpec>& tools, bool demo, const rpcRequest& r,
                  const McpHeaders* http) {
  Step k;
  // The params are read here, once.
  json p;
  if (!r.Params.empty()) p = parseParams(r.Params);
  if (isModern(p, http)) {
    startModern(tools, demo, r, p, http, k);
  } else {
    startHandshake(tools, demo, r, p, k);
  }
  if (k.plan) {
    TraceContext t = traceFrom(k.modern ? metaOf(p) : nullptr, http);
    k.plan->request.traceparent = std::move(t.traceparent);
    k.plan->request.tracestate = std::move(t.tracestate);
  }
  return k;
}

int64_t expectedResponseSize(const std::vector<toolSpec>& tools, const rpcRequest& r) {
  // The id, the envelope and a little slack beside the result.
  const int64_t envelope = 64 + static_cast<int64_t>(r.ID.size());
  switch (methodOf(r.Method)) {
    case Method::toolsList:  // the modern list is the longer of the two
      return envelope + static_cast<int64_t>(listTexts(tools).modern.size());
    case Method::promptsList:
      return envelope + static_cast<int64_t>(promptListText(true).size());
    case Method::initialize:  // the instructions
    case Method::toolsCall:   // most reports; a longer one is checked when it is made
    case Method::promptsGet:
      return envelope + 4096;
    default:
      return r.ID.empty() ? 0 : envelope;
  }
}

rpcResponse finishCall(const rpcRequest& r, const StatusOr<std::string>& w, bool modern) {
  std::string result = textResult(w ? *w : w.message(), !w);
  rpcResponse out = resultResponse(r, modern ? modernResult(result) : std::move(result));
  out.toolError = !w;
  return out;
}

}  // namespace tarvok
