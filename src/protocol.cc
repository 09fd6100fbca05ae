// SPDX-License-Identifier: Apache-2.0
#include "protocol.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include "json_write.h"
#include "ascii.h"
#include "prompts.h"
#include "utf8.h"

namespace tarvok {
namespace {

using nlohmann::json;

// Turns JSON-RPC text into answers and runs the read loop that feeds it from a file descriptor.
// Text goes through readRequests, where SAX events fill rpcRequest records whose id and params
// stay raw JSON, so an id returns with its digits intact. rozpocznij parses the params once, picks
// a handler by protocol style and method, and leaves in a krok a ready answer, a Plan still to be
// executed, or neither. server::odpowiedz executes such a Plan and zakonczWywolanie wraps the
// outcome. Results travel as JSON text that encodeResponse pastes in unescaped, so the builders
// must produce valid JSON.
constexpr size_t kInitialBuffer = 65536;
// run doubles its buffer from 65536 up to this bound, seven doublings in all, and gives up when a
// full buffer still holds no line end.
constexpr size_t kMaxBuffer = 8 * 1024 * 1024;  // a line plus its "\n" must fit
// The fallback answer, not an upper bound: versionFrom also accepts the later 2025-11-25 when a
// client asks for it.
constexpr const char* kNewestVersion = "2025-06-18";

// Rebuilds a JSON value from SAX events as compact text: numbers keep their
// digits, strings go through the writer's escaping.
class RawWriter {
 public:
  // The text is appended as it stands, so it must already be a valid JSON token such as a number,
  // true or null.
  void scalar(std::string_view text) {
    separate();
    out_.append(text);
  }
  void string(std::string_view s) {
    separate();
    writeString(out_, s);
  }
  // The separator belongs to the parent container, so it is written before the new level is
  // pushed; the other order would turn [1,[2]] into [1[,2]].
  void open(char c) {
    separate();
    out_.push_back(c);
    first_.push_back(true);
  }
  // No separator here: a comma is due only when another key or value follows, and separate writes
  // it then.
  void close(char c) {
    out_.push_back(c);
    first_.pop_back();
  }
  // afterKey_ makes the next separate skip its comma; without it {"a":1} would come out as
  // {"a":,1}.
  void key(std::string_view k) {
    separate();
    writeString(out_, k);
    out_.push_back(':');
    afterKey_ = true;
  }
  // Hands over the finished text and resets the nesting state, so that one writer serves the id
  // and params of one request after another.
  std::string take() {
    first_.clear();
    afterKey_ = false;
    return std::move(out_);
  }

 private:
  // Must run before a key or value is written. A value after a key needs nothing, the first entry
  // of a container only clears its flag, and later ones get a comma. Outside a container first_ is
  // empty and nothing is written, as for an id of 7.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = false;
    }
  }
  std::string out_;
  // One flag per open container, innermost last: true until its first entry is written.
  std::vector<bool> first_;
  bool afterKey_ = false;
};

// Reads one request object, or an array of them, from SAX events. Requests
// live at depth `top_` (0 for a single message, 1 inside a batch); member
// values at depth top_+1 are examined, deeper ones only copied as raw text.
class RequestReader : public nlohmann::json_sax<json> {
 public:
  // numbers: the original text of number tokens that were rewritten before
  // parsing, by their position among all number tokens of the text.
  explicit RequestReader(bool batch, const std::map<size_t, std::string>* numbers = nullptr)
      : batch_(batch), numbers_(numbers) {}

  // Grows as requests close, so after a failed parse it may hold part of a batch; parseRequests
  // hands it out only on success.
  std::vector<rpcRequest> requests;

  bool null() override { return scalarValue("null", nullptr, true); }
  bool boolean(bool v) override { return scalarValue(v ? "true" : "false", nullptr, false); }
  bool number_integer(number_integer_t v) override {
    // The temporary string lives until scalarValue returns, and what is kept has been copied by
    // then, so the view does not dangle.
    return scalarValue(numberText(std::to_string(v)), nullptr, false);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalarValue(numberText(std::to_string(v)), nullptr, false);
  }
  bool number_float(number_float_t, const string_t& text) override {
    // Floats, and integers too large for 64 bits, arrive with their source text, so 1.50 or a
    // 25-digit id comes back unchanged.
    return scalarValue(numberText(text), nullptr, false);
  }
  bool string(string_t& s) override { return scalarValue({}, &s, false); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open('{'); }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('['); }
  bool end_array() override { return close(']'); }

  bool key(string_t& k) override {
    // A key at member depth selects the field for the value that follows; deeper keys matter only
    // inside an id or params being copied.
    if (depth_ == memberDepth()) {
      field_ = classify(k);
    } else if (capturing_) {
      raw_.key(k);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Field { other, jsonrpc, id, method, params };

  static Field classify(std::string_view k) {
    // A repeated member is not refused: a later "ID" replaces the value of an earlier "id".
    if (equalFoldAscii(k, "jsonrpc")) return Field::jsonrpc;
    if (equalFoldAscii(k, "id")) return Field::id;
    if (equalFoldAscii(k, "method")) return Field::method;
    if (equalFoldAscii(k, "params")) return Field::params;
    return Field::other;
  }

  int top() const { return batch_ ? 1 : 0; }
  int memberDepth() const { return top() + 1; }

  // depth_ is the number of containers already open, and it alone decides what this one is. For
  // the single message {"params":{"a":[1]}} the braces open at depths 0 and 1 and the bracket at
  // 2; the first starts the request, the other two are copied to raw_.
  bool open(char c) {
    if (batch_ && depth_ == 0) {
      if (c != '[') return false;
      ++depth_;
      return true;
    }
    if (depth_ == top()) {  // a request
      if (c != '{') return false;
      // A fresh record, so members missing from this request stay empty and nothing carries over
      // from the previous batch element.
      current_ = rpcRequest{};
      ++depth_;
      return true;
    }
    if (depth_ == memberDepth()) {  // the value of a member
      // These two fields take a string or null, so a container here ends the parse.
      if (field_ == Field::jsonrpc || field_ == Field::method) return false;
      // Decided anew for each container that is a member's value; that of an unknown member is
      // walked through without being copied.
      capturing_ = field_ == Field::id || field_ == Field::params;
    }
    if (capturing_) raw_.open(c);
    ++depth_;
    return true;
  }

  bool close(char c) {
    // Lowered first, so the tests below see the depth at which this container was opened.
    --depth_;
    if (batch_ && depth_ == 0) return true;
    if (depth_ == top()) {
      requests.push_back(std::move(current_));
      return true;
    }
    if (capturing_) {
      raw_.close(c);
      // Back at member depth, the id or params value is complete.
      if (depth_ == memberDepth()) finishCapture();
    }
    return true;
  }

  // s is set for strings only, which raw_ has to escape again; other scalars come as ready text.
  // depth_ decides whether the value stands for a whole request, lies inside a member's value, or
  // is a member's value itself.
  bool scalarValue(std::string_view text, string_t* s, bool isNull) {
    if (depth_ == top()) {
      // A bare null decodes to an empty request; any other scalar does not decode.
      if (!isNull) return false;
      requests.emplace_back();
      return true;
    }
    if (depth_ > memberDepth()) {
      if (capturing_) s ? raw_.string(*s) : raw_.scalar(text);
      return true;
    }
    switch (field_) {
      case Field::jsonrpc:
      case Field::method: {
        if (isNull) return true;  // null leaves the text empty
        if (!s) return false;
        (field_ == Field::jsonrpc ? current_.JSONRPC : current_.Method) = *s;
        return true;
      }
      case Field::id:
      case Field::params:
        // A scalar id or params is complete at once. An explicit null id is stored as the text
        // null, so it is not empty and does not count as a notification.
        s ? raw_.string(*s) : raw_.scalar(text);
        finishCapture();
        return true;
      case Field::other:
        return true;
    }
    return true;
  }

  void finishCapture() {
    (field_ == Field::id ? current_.ID : current_.Params) = raw_.take();
    capturing_ = false;
  }

  // Must be called once per number token, ignored ones included, because readable counts them the
  // same way. In {"x":1,"id":1e400} the id has index 1: the parser delivers 0 for it and the map
  // gives back 1e400.
  std::string numberText(std::string text) {
    if (numbers_ != nullptr) {
      if (const auto it = numbers_->find(numberIndex_); it != numbers_->end()) text = it->second;
    }
    ++numberIndex_;
    return text;
  }

  bool batch_;
  // Not owned; null when the text is parsed without rewritten numbers.
  const std::map<size_t, std::string>* numbers_;
  size_t numberIndex_ = 0;
  int depth_ = 0;
  Field field_ = Field::other;
  bool capturing_ = false;
  RawWriter raw_;
  rpcRequest current_;
};

int hex4(std::string_view s, size_t at) {
  // Gives the value of four hex digits from position at, or -1 when the text ends too soon or a
  // character is not a hex digit. For d83d, v goes 13, 216, 3459, 55357.
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const int d = hexValue(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumber(std::string_view t) {
  // Each part advances i, and a leading zero ends the integer part, so 012 stops at i = 1 and
  // fails the final test. 1. and 1e fail for want of digits.
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Valid JSON that the parser refuses or reads otherwise than written: numbers
// past the range of a double (1e400), the integer -0 (read as 0) and \u
// escapes of unpaired UTF-16 surrogates. The text is rewritten into what it
// takes: such a number into 0, its own text kept in numbers for the raw id
// and params; an unpaired surrogate into U+FFFD, as other JSON readers decode
// it. nullopt when there is nothing of the kind.
std::optional<std::string> readable(std::string_view s, std::map<size_t, std::string>& numbers) {
  std::string out;
  out.reserve(s.size());
  bool changed = false;
  size_t numberIndex = 0;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    // Strings are copied apart from the rest, so that digits inside them are not taken for number
    // tokens, which would shift numberIndex.
    if (c == '"') {
      out.push_back(c);
      for (++i; i < s.size();) {
        const char d = s[i];
        if (d == '"') {
          out.push_back(d);
          ++i;
          break;
        }
        if (d != '\\' || i + 1 >= s.size()) {
          out.push_back(d);
          ++i;
          continue;
        }
        const int u = s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
        if (u < 0xD800 || u > 0xDFFF) {
          out.append(s.substr(i, 2));
          i += 2;
          continue;
        }
        if (u <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
          const int low = hex4(s, i + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            out.append(s.substr(i, 12));
            i += 12;
            continue;
          }
        }
        out.append("\\ufffd");
        i += 6;
        changed = true;
      }
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      // The token may take in more than a number can hold, so 1-2 stays in one piece. jsonNumber
      // keeps such text from being replaced by 0, and the parser still gets to refuse it.
      size_t j = i;
      while (j < s.size() && std::string_view("0123456789+-.eE").find(s[j]) != std::string_view::npos) ++j;
      const std::string_view token = s.substr(i, j - i);
      if (token == "-0" ||
          (jsonNumber(token) && std::isinf(std::strtod(std::string(token).c_str(), nullptr)))) {
        numbers[numberIndex] = std::string(token);
        out.push_back('0');
        changed = true;
      } else {
        out.append(token);
      }
      // Unchanged tokens count as well, in step with numberIndex_ in RequestReader.
      ++numberIndex;
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::optional<std::vector<rpcRequest>> parseRequests(std::string_view text, bool batch,
                                                     const std::map<size_t, std::string>* numbers) {
  RequestReader reader(batch, numbers);
  try {
    // sax_parse refuses trailing data by default, and a false returned by the reader ends it.
    if (!json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // decodeRequest takes front() without looking, so a single message must have produced exactly
  // one record.
  if (!batch && reader.requests.size() != 1) return std::nullopt;
  return std::move(reader.requests);
}

std::optional<std::vector<rpcRequest>> readRequests(std::string_view text, bool batch) {
  // The parser takes a NUL byte for the end of the input; in JSON it can
  // only be an error.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Declared out here because text may become a view of it and is read until the end of the
  // function.
  std::string fixed;
  if (!validUtf8(text)) {
    fixed = fixUtf8(text);
    text = fixed;
  }
  // "-0" would parse, but as 0; the id must come back as it was written.
  if (text.find("-0") == std::string_view::npos) {
    // In the common case the text is parsed once and readable is not needed.
    if (auto requests = parseRequests(text, batch, nullptr)) return requests;
  }
  std::map<size_t, std::string> numbers;
  const std::optional<std::string> again = readable(text, numbers);
  // Nothing to rewrite: the "-0" was part of something else, as in "a-01" or 1e-05, or the first
  // attempt failed for another reason and fails here again.
  if (!again) return parseRequests(text, batch, nullptr);
  return parseRequests(*again, batch, &numbers);
}

json parseParams(std::string_view params) {
  // With exceptions off, unreadable text gives a discarded value, which is not an object. Raw
  // params keep numbers such as 1e400, so params holding one are discarded too.
  return json::parse(params.begin(), params.end(), nullptr, false);
}

rpcResponse errorResponse(const rpcRequest& r, int64_t code, std::string message) {
  rpcResponse out;
  // The id is copied as raw text. Result stays empty, which makes encodeResponse leave out that
  // member.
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
  // A failed tool call is reported inside a result. The text ok gives
  // {"content":[{"text":"ok","type":"text"}]}, and isError is added only on failure.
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

// A version initialize does not know is answered with kNewestVersion, as it
// was before 2025-11-25 joined, so that the answer to such a client stays the
// same.
std::string versionFrom(const json& p) {
  const json* v = memberAnyCase(p, "protocolVersion");
  // Params that are absent, null or discarded land here too, since memberAnyCase gives nullptr for
  // a non-object.
  if (!v || !v->is_string()) return kNewestVersion;
  const auto& asked = v->get_ref<const std::string&>();
  for (const char* known : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"})
    if (asked == known) return asked;
  return kNewestVersion;
}

}  // namespace

const json* memberAnyCase(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over other spellings; without one, the last match in iteration order is
  // returned. The pointer refers into obj and holds only while obj lives unchanged.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  const json* found = nullptr;
  for (const auto& [k, v] : obj.items())
    if (equalFoldAscii(k, name)) found = &v;
  return found;
}

std::optional<rpcRequest> decodeRequest(std::string_view line) {
  auto requests = readRequests(line, false);
  if (!requests) return std::nullopt;
  return std::move(requests->front());
}

std::optional<std::vector<rpcRequest>> decodeBatch(std::string_view text) {
  return readRequests(text, true);
}

std::string encodeResponse(const rpcResponse& r) {
  std::string out = "{\"jsonrpc\":";
  writeString(out, r.JSONRPC);
  out.append(",\"id\":");
  // ID and Result go in unescaped because they are JSON text already, while the error message is
  // plain text and needs writeString.
  out.append(r.ID.empty() ? "null" : r.ID);
  if (!r.Result.empty()) out.append(",\"result\":").append(r.Result);
  if (r.Error) {
    out.append(",\"error\":{\"code\":").append(std::to_string(r.Error->Code));
    out.append(",\"message\":");
    writeString(out, r.Error->Message);
    if (!r.Error->Data.empty()) out.append(",\"data\":").append(r.Error->Data);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  writeString(out, s);
  return out;
}

std::string quoteEscaped(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = utf8Sequence(s, i, &cp);
    // A byte that starts no valid UTF-8 sequence is shown by its value, 0xFF as \xff, and the scan
    // resumes at the next byte.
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
        // Control characters without a short form above: 0x1B gives \x1b.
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
  if (params.empty()) return kNewestVersion;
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
  // json::object() makes each capability appear as {}; bare braces would give null.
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
  const json* name = info ? memberAnyCase(*info, "name") : nullptr;
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) return "";
  std::string out = name->get<std::string>();
  // info cannot be null here, because name was found through it.
  const json* version = memberAnyCase(*info, "version");
  if (version && version->is_string() && !version->get_ref<const std::string&>().empty())
    out.append("/").append(version->get_ref<const std::string&>());
  return out;
}

std::string toolsListResult(const std::vector<toolSpec>& tools) {
  std::string out = "{\"tools\":[";
  for (size_t i = 0; i < tools.size(); ++i) {
    const toolSpec& t = tools[i];
    if (i > 0) out.push_back(',');
    out.append("{\"description\":");
    writeString(out, t.Description);
    out.append(",\"inputSchema\":");
    // The schema is JSON text already and is pasted in without being parsed again. A tool without
    // one gets {}.
    out.append(t.InputSchema ? *t.InputSchema : std::string("{}"));
    out.append(",\"name\":");
    writeString(out, t.Name);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

// A tool name that is not in the list is -32601 for the handshake
// revisions and invalid params (-32602) for revision 2026-07-28.
void callTool(const std::vector<toolSpec>& tools, const rpcRequest& r, const json& p, krok& k) {
  // Absent params are refused although p is null then too; an explicit null passes and goes on
  // with an empty tool name.
  if (r.Params.empty() || p.is_discarded() || !(p.is_object() || p.is_null())) {
    k.odpowiedz = errorResponse(r, -32602, "invalid params");
    return;
  }
  const json* name = memberAnyCase(p, "name");
  const json* arguments = memberAnyCase(p, "arguments");
  // The call log and the metrics name the tool even when its arguments are
  // refused.
  k.narzedzie = name && name->is_string() ? name->get<std::string>() : "";
  if ((name && !name->is_string() && !name->is_null()) ||
      (arguments && !arguments->is_object() && !arguments->is_null())) {
    k.odpowiedz = errorResponse(r, -32602, "invalid params");
    return;
  }

  for (const toolSpec& t : tools) {
    // If two tools share a name, the first one wins.
    if (t.Name != k.narzedzie) continue;
    // Static so that the reference args stays valid; the tool gets an object even when arguments
    // are absent or null.
    static const json empty = json::object();
    const json& args = arguments && arguments->is_object() ? *arguments : empty;
    Plan plan;
    try {
      plan = t.plan(args);
    } catch (const std::exception& e) {
      // A tool must never take the server down; report it like any failure.
      plan = Plan::porazka(std::string("internal error: ") + e.what());
    }
    // A refused plan becomes a finished tool result here. Otherwise k.odpowiedz stays unset, and
    // k.plan tells the caller that the call is still to be executed.
    if (!plan.blad.empty()) {
      k.odpowiedz = zakonczWywolanie(r, Wynik::porazka(std::move(plan.blad)), k.modern);
    } else {
      k.plan = std::move(plan);
    }
    return;
  }
  k.odpowiedz = errorResponse(r, k.modern ? -32602 : -32601,
                              "unknown tool " + quoteEscaped(k.narzedzie) + "; available: " +
                                  join(nazwyNarzedzi(tools), ", "));
}

rpcResponse getPrompt(const rpcRequest& r, const json& p) {
  const json* name = p.is_object() ? memberAnyCase(p, "name") : nullptr;
  // A missing or non-string name is looked up as the empty string, leaving the answer to
  // pobierzPrompt. w.tekst is the error message on failure, else the result as JSON text.
  Wynik w = pobierzPrompt(name && name->is_string() ? name->get_ref<const std::string&>() : "");
  if (w.blad) return errorResponse(r, -32602, std::move(w.tekst));
  return resultResponse(r, std::move(w.tekst));
}

// Revision 2026-07-28: no handshake, every request checked on its own.
void startModern(const std::vector<toolSpec>& tools, bool demo, const rpcRequest& r, const json& p,
                 const mcpHeaders* http, krok& k) {
  const std::string& m = r.Method;
  // Set before the first return, so that refusals and notifications carry it too; zakonczWywolanie
  // takes it to choose the result form.
  k.modern = true;
  // A notification is never answered, whatever it carries.
  if (r.ID.empty()) return;
  k.klientInfo = modernClientInfo(p);
  // Runs ahead of the dispatch, so a refused request reaches no handler. The status goes along
  // beside the JSON-RPC error.
  if (auto refused = checkModern(r, p, http)) {
    k.status = refused->status;
    k.odpowiedz = errorResponse(r, refused->code, std::move(refused->message));
    k.odpowiedz->Error->Data = std::move(refused->data);
    return;
  }
  if (m == "server/discover") {
    k.odpowiedz = resultResponse(r, discoverResult(demo));
  } else if (m == "tools/list") {
    k.odpowiedz = resultResponse(r, modernResult(toolsListResult(tools), kToolsScope));
  } else if (m == "tools/call") {
    callTool(tools, r, p, k);
  } else if (m == "prompts/list") {
    k.odpowiedz = resultResponse(r, modernResult(listaPromptow(), kPromptsScope));
  } else if (m == "prompts/get") {
    k.odpowiedz = getPrompt(r, p);
    // getPrompt serves both protocol styles, so the wrapping is added here, and only to a result.
    if (!k.odpowiedz->Error) k.odpowiedz->Result = modernResult(k.odpowiedz->Result);
  } else {
    // initialize and ping among them: this revision has neither.
    k.status = 404;
    k.odpowiedz = errorResponse(r, -32601,
                                "method not found: " + m +
                                    "; supported: server/discover, tools/list, tools/call, "
                                    "prompts/list, prompts/get");
  }
}

}  // namespace

krok rozpocznij(const std::vector<toolSpec>& tools, bool demo, const rpcRequest& r,
                const mcpHeaders* http) {
  const std::string& m = r.Method;
  krok k;
  // The params are read here, once.
  json p;
  // Without params p stays null, which callTool tells from an explicit null by looking at
  // r.Params.
  if (!r.Params.empty()) p = parseParams(r.Params);
  // Tested first because both styles share method names such as tools/call; params and headers
  // decide, not the method.
  if (isModern(p, http)) {
    startModern(tools, demo, r, p, http, k);
  } else if (m == "initialize") {
    k.klientInfo = clientInfoFrom(p);
    k.odpowiedz = resultResponse(r, initializeResult(demo, p));
  } else if (m == "ping") {
    // The text {} and not an empty string, since encodeResponse leaves out an empty result.
    k.odpowiedz = resultResponse(r, "{}");
  } else if (m == "tools/list") {
    k.odpowiedz = resultResponse(r, toolsListResult(tools));
  } else if (m == "tools/call") {
    callTool(tools, r, p, k);
  } else if (m == "prompts/list") {
    k.odpowiedz = resultResponse(r, listaPromptow());
  } else if (m == "prompts/get") {
    k.odpowiedz = getPrompt(r, p);
  } else if (m == "notifications/initialized" || m == "notifications/cancelled" || r.ID.empty()) {
    // notifications get no answer
  } else {
    k.odpowiedz = errorResponse(r, -32601,
                                "method not found: " + m +
                                    "; supported: initialize, tools/list, tools/call, "
                                    "prompts/list, prompts/get, ping");
  }
  // callTool is what sets a plan, in either style. The params are consulted for trace context in
  // the modern style only, while http is passed on in both.
  if (k.plan) {
    traceContext t = traceFrom(k.modern ? metaOf(p) : nullptr, http);
    k.plan->prosba.traceparent = std::move(t.traceparent);
    k.plan->prosba.tracestate = std::move(t.tracestate);
  }
  return k;
}

rpcResponse zakonczWywolanie(const rpcRequest& r, const Wynik& w, bool modern) {
  // Shared by refusals in callTool and plans executed in odpowiedz, so both reach the client in
  // the same form.
  std::string result = textResult(w.tekst, w.blad);
  return resultResponse(r, modern ? modernResult(result) : std::move(result));
}

std::optional<rpcResponse> server::odpowiedz(const rpcRequest& r) const {
  krok k = rozpocznij(tools, demo, r);
  // Without a plan the answer is already complete, or nullopt when none is due.
  if (!k.plan) return std::move(k.odpowiedz);
  if (!konsola)
    return zakonczWywolanie(r, Wynik::porazka("internal error: no service to ask"), k.modern);
  return zakonczWywolanie(r, wykonaj(*konsola, *k.plan), k.modern);
}

void server::handle(rpcRequest r) {
  if (auto response = odpowiedz(r)) send(*response);
}

void server::send(const rpcResponse& r) {
  // Taken before encoding and kept until the flush, so that answers sent from several threads do
  // not mix within a line.
  std::lock_guard<std::mutex> lock(mu);
  if (!out) return;
  const std::string line = encodeResponse(r);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void server::run(int fd) {
  std::string buf(kInitialBuffer, '\0');
  // Invariant: start <= scanned <= end <= buf.size(). [start, end) is received but not served, and
  // [start, scanned) is known to hold no line feed, so a long line arriving in pieces is not
  // searched again from its beginning.
  size_t start = 0, end = 0, scanned = 0;
  // line is a view into buf, but decodeRequest returns strings of its own, so the buffer may
  // change afterwards. One trailing \r is dropped for clients that end lines with \r\n; empty and
  // undecodable lines get no answer.
  const auto serve = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    if (auto request = decodeRequest(line)) handle(std::move(*request));
  };
  for (;;) {
    const void* nl = std::memchr(buf.data() + scanned, '\n', end - scanned);
    if (nl) {
      const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      serve(std::string_view(buf.data() + start, at - start));
      start = scanned = at + 1;
      continue;
    }
    scanned = end;
    if (start > 0) {  // keep the unfinished line at the front
      // As many bytes go in as are replaced, so buf.size() stays the full capacity on which the
      // read below depends.
      buf.replace(0, end - start, buf, start, end - start);
      end -= start;
      scanned = end;
      start = 0;
    }
    // Checked after the move, so the buffer grows only when a single unfinished line fills it. A
    // line of 100000 bytes takes one doubling, from 65536 to 131072.
    if (end == buf.size()) {
      if (buf.size() >= kMaxBuffer) return;  // the line does not fit
      buf.resize(std::min(buf.size() * 2, kMaxBuffer));
    }
    const ssize_t n = ::read(fd, buf.data() + end, buf.size() - end);
    // A signal that interrupts read is not the end of the input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last line may lack its line feed; it is served before leaving, after a read error too.
      if (end > start) serve(std::string_view(buf.data() + start, end - start));
      return;
    }
    end += static_cast<size_t>(n);
  }
}

}  // namespace tarvok
