// SPDX-License-Identifier: Apache-2.0
#include "mcp/jsonrpc.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/json_write.h"
#include "base/utf8.h"

namespace tarvok {
namespace {

using nlohmann::json;

// Rebuilds a JSON value from SAX events as compact text: numbers keep their
// digits, strings go through the writer's escaping.
class RawWriter {
 public:
  void scalar(std::string_view text) {
    separate();
    out_.append(text);
  }
  void string(std::string_view s) {
    separate();
    writeString(out_, s);
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    first_.push_back(true);
  }
  void close(char c) {
    out_.push_back(c);
    first_.pop_back();
  }
  void key(std::string_view k) {
    separate();
    writeString(out_, k);
    out_.push_back(':');
    afterKey_ = true;
  }
  std::string take() {
    first_.clear();
    afterKey_ = false;
    return std::move(out_);
  }

 private:
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = false;
    }
  }
  std::string out_;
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

  std::vector<rpcRequest> requests;

  // Why the text was refused, once a handler has returned false. Made only
  // then: decoding a message that reads costs nothing for it.
  std::string failure() const {
    if (syntaxError_) return "not valid JSON (at byte " + std::to_string(errorAt_) + ")";
    return why_;
  }

  bool null() override { return scalarValue("null", nullptr, true); }
  bool boolean(bool v) override { return scalarValue(v ? "true" : "false", nullptr, false); }
  bool number_integer(number_integer_t v) override {
    return scalarValue(numberText(std::to_string(v)), nullptr, false);
  }
  bool number_unsigned(number_unsigned_t v) override {
    return scalarValue(numberText(std::to_string(v)), nullptr, false);
  }
  bool number_float(number_float_t, const string_t& text) override {
    return scalarValue(numberText(text), nullptr, false);
  }
  bool string(string_t& s) override { return scalarValue({}, &s, false); }
  bool binary(binary_t&) override { return refuse("not a JSON-RPC message"); }

  bool start_object(std::size_t) override { return open('{'); }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('['); }
  bool end_array() override { return close(']'); }

  bool key(string_t& k) override {
    if (depth_ == memberDepth()) {
      field_ = classify(k);
    } else if (capturing_) {
      raw_.key(k);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    syntaxError_ = true;
    errorAt_ = position;
    return false;
  }

 private:
  enum class Field { other, jsonrpc, id, method, params };

  static Field classify(std::string_view k) {
    if (equalFoldAscii(k, "jsonrpc")) return Field::jsonrpc;
    if (equalFoldAscii(k, "id")) return Field::id;
    if (equalFoldAscii(k, "method")) return Field::method;
    if (equalFoldAscii(k, "params")) return Field::params;
    return Field::other;
  }

  static constexpr const char* kNotAnObject = "a message must be a JSON object";
  static constexpr const char* kNotAString = "\"jsonrpc\" and \"method\" must be strings";

  bool refuse(const char* why) {
    why_ = why;
    return false;
  }

  int top() const { return batch_ ? 1 : 0; }
  int memberDepth() const { return top() + 1; }

  bool open(char c) {
    if (batch_ && depth_ == 0) {
      if (c != '[') return refuse("a batch must be a JSON array");
      ++depth_;
      return true;
    }
    if (depth_ == top()) {  // a request
      if (c != '{') return refuse(kNotAnObject);
      current_ = rpcRequest{};
      ++depth_;
      return true;
    }
    if (depth_ == memberDepth()) {  // the value of a member
      if (field_ == Field::jsonrpc || field_ == Field::method) return refuse(kNotAString);
      capturing_ = field_ == Field::id || field_ == Field::params;
    }
    if (capturing_) raw_.open(c);
    ++depth_;
    return true;
  }

  bool close(char c) {
    --depth_;
    if (batch_ && depth_ == 0) return true;
    if (depth_ == top()) {
      requests.push_back(std::move(current_));
      return true;
    }
    if (capturing_) {
      raw_.close(c);
      if (depth_ == memberDepth()) finishCapture();
    }
    return true;
  }

  bool scalarValue(std::string_view text, string_t* s, bool isNull) {
    if (depth_ == top()) {
      // A bare null decodes to an empty request; any other scalar does not decode.
      if (!isNull) return refuse(kNotAnObject);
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
        if (!s) return refuse(kNotAString);
        (field_ == Field::jsonrpc ? current_.JSONRPC : current_.Method) = *s;
        return true;
      }
      case Field::id:
      case Field::params:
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

  std::string numberText(std::string text) {
    if (numbers_ != nullptr) {
      if (const auto it = numbers_->find(numberIndex_); it != numbers_->end()) text = it->second;
    }
    ++numberIndex_;
    return text;
  }

  bool batch_;
  const std::map<size_t, std::string>* numbers_;
  const char* why_ = "not a JSON-RPC message";
  bool syntaxError_ = false;
  size_t errorAt_ = 0;
  size_t numberIndex_ = 0;
  int depth_ = 0;
  Field field_ = Field::other;
  bool capturing_ = false;
  RawWriter raw_;
  rpcRequest current_;
};

int hex4(std::string_view s, size_t at) {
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
      size_t j = i;
      while (j < s.size() &&
             std::string_view("0123456789+-.eE").find(s[j]) != std::string_view::npos)
        ++j;
      const std::string_view token = s.substr(i, j - i);
      if (token == "-0" ||
          (jsonNumber(token) && std::isinf(std::strtod(std::string(token).c_str(), nullptr)))) {
        numbers[numberIndex] = std::string(token);
        out.push_back('0');
        changed = true;
      } else {
        out.append(token);
      }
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

StatusOr<std::vector<rpcRequest>> parseRequests(std::string_view text, bool batch,
                                                 const std::map<size_t, std::string>* numbers) {
  RequestReader reader(batch, numbers);
  // nlohmann/json reports a syntax error to the reader, but may still throw
  // (no memory); that ends here as a refusal.
  try {
    if (!json::sax_parse(text.begin(), text.end(), &reader))
      return Status::invalidArgument(reader.failure());
  } catch (const std::exception& e) {
    return Status::invalidArgument(std::string("not valid JSON: ") + e.what());
  }
  if (!batch && reader.requests.size() != 1)
    return Status::invalidArgument("not exactly one message");
  return std::move(reader.requests);
}

StatusOr<std::vector<rpcRequest>> readRequests(std::string_view text, bool batch) {
  // The parser takes a NUL byte for the end of the input; in JSON it can
  // only be an error.
  if (text.find('\0') != std::string_view::npos)
    return Status::invalidArgument("not valid JSON (a NUL byte)");
  std::string fixed;
  if (!validUtf8(text)) {
    fixed = fixUtf8(text);
    text = fixed;
  }
  // "-0" would parse, but as 0; the id must come back as it was written.
  if (text.find("-0") == std::string_view::npos) {
    if (auto requests = parseRequests(text, batch, nullptr); requests.ok()) return requests;
  }
  std::map<size_t, std::string> numbers;
  const std::optional<std::string> again = readable(text, numbers);
  if (!again) return parseRequests(text, batch, nullptr);
  return parseRequests(*again, batch, &numbers);
}

}  // namespace

const json* memberAnyCase(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  const json* found = nullptr;
  for (const auto& [k, v] : obj.items())
    if (equalFoldAscii(k, name)) found = &v;
  return found;
}

StatusOr<rpcRequest> decodeRequest(std::string_view line) {
  StatusOr<std::vector<rpcRequest>> requests = readRequests(line, false);
  if (!requests) return requests.status();
  return std::move(requests->front());
}

StatusOr<std::vector<rpcRequest>> decodeBatch(std::string_view text) {
  return readRequests(text, true);
}

std::string encodeResponse(const rpcResponse& r) {
  std::string out = "{\"jsonrpc\":";
  writeString(out, r.JSONRPC);
  out.append(",\"id\":");
  out.append(r.ID.empty() ? "null" : r.ID);
  if (!r.Result.empty()) out.append(",\"result\":").append(r.Result);
  if (r.Error) {
    out.append(",\"error\":{\"code\":").append(std::to_string(r.Error->Code));
    out.append(",\"message\":");
    writeString(out, r.Error->Message);
    if (!r.Error->data.empty()) out.append(",\"data\":").append(r.Error->data);
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

}  // namespace tarvok
