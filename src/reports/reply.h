// SPDX-License-Identifier: Apache-2.0
// Reading the tracing service's replies (up to 8 MiB) with simdjson's DOM
// parser, and decoding them into typed records.
//
// Document::parse accepts every body that is one JSON value: invalid UTF-8
// inside strings reads as U+FFFD, and an integer too large for 64 bits reads
// as a double. The typed decoding is strict in the way the reports need:
// unknown keys are ignored, a missing key or null leaves the zero value, and
// a value of the wrong kind fails the whole reply.
//
// A record takes part in decoding by listing its fields once:
//
//   struct entry {
//     std::string_view host;
//     int64_t requests = 0;
//     template <class V> void fields(V& v) { v("host", host); v("requests", requests); }
//   };
//
// Field types: int64_t (an integer literal that fits; a fraction, an exponent
// or a value past INT64_MAX fails), double (any number), bool,
// std::string_view (points into the Document, so the record must not outlive
// it), std::vector of any of these, another record, and std::optional of a
// record for an object that may be absent or null. Keys match exactly.
#ifndef TARVOK_REPLY_H_
#define TARVOK_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/status.h"

namespace tarvok {

// How large a document's parser buffers may be and still be kept for the
// thread's next document (bytes of document; 0 keeps none; 1 MiB unless set).
// Faulting in fresh buffers costs a large document more than parsing it,
// while a kept parser holds its pages until the thread ends; a process that
// serves one caller at a time keeps more than one serving many.
void keepParserBuffersUpTo(size_t bytes);

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Refused (invalid argument, with the parser's reason) when the body is
  // not exactly one JSON value. The element returned by root() and every
  // string_view taken from it stay valid until the next parse() or the end
  // of this object.
  Status parse(std::string_view body);
  simdjson::dom::element root() const { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;  // the thread's spare, or a new one
  simdjson::dom::element root_;
};

// The decoders, one per field type. Each returns false when the element holds
// a JSON value of another kind; null always decodes to the zero value. They
// run for every value of an answer, so they say only whether it decoded;
// readSome gives the reason for the answer as a whole.
bool decode(simdjson::dom::element e, int64_t& out);
bool decode(simdjson::dom::element e, double& out);
bool decode(simdjson::dom::element e, bool& out);
bool decode(simdjson::dom::element e, std::string_view& out);

template <class T>
concept Record = requires(T& t, void (*visit)(std::string_view, int64_t&)) {
  t.fields(visit);
};

template <class T>
bool decode(simdjson::dom::element e, std::vector<T>& out);
template <Record T>
bool decode(simdjson::dom::element e, T& out);
template <Record T>
bool decode(simdjson::dom::element e, std::optional<T>& out);

namespace detail {

// Decodes one member into the field whose name matches its key. Called with
// every field of a record in turn; the first match wins.
struct Pole {
  std::string_view key;
  simdjson::dom::element value;
  bool matched = false;
  bool ok = true;

  template <class F>
  void operator()(std::string_view name, F& field) {
    if (matched || name != key) return;
    matched = true;
    ok = decode(value, field);
  }
};

}  // namespace detail

template <class T>
bool decode(simdjson::dom::element e, std::vector<T>& out) {
  out.clear();
  if (e.is_null()) return true;
  simdjson::dom::array array;
  if (e.get_array().get(array)) return false;
  const size_t n = array.size();  // saturates at 0xFFFFFF: then only a hint
  if (n < 0xFFFFFF) out.reserve(n);
  for (simdjson::dom::element item : array) {
    out.emplace_back();
    if (!decode(item, out.back())) return false;
  }
  return true;
}

template <Record T>
bool decode(simdjson::dom::element e, T& out) {
  out = T{};
  if (e.is_null()) return true;
  simdjson::dom::object object;
  if (e.get_object().get(object)) return false;
  for (simdjson::dom::key_value_pair member : object) {
    detail::Pole pole{member.key, member.value};
    out.fields(pole);
    if (!pole.ok) return false;
  }
  return true;
}

template <Record T>
bool decode(simdjson::dom::element e, std::optional<T>& out) {
  out.reset();
  if (e.is_null()) return true;
  return decode(e, out.emplace());
}

// Parses body into doc and decodes it as a T. Refused (invalid argument)
// when the body is not JSON, when its top level is neither an object nor
// null, or when a listed field holds a value of the wrong kind. The body
// null gives all zero values.
template <Record T>
StatusOr<T> readSome(Document& doc, std::string_view body) {
  if (Status parsed = doc.parse(body); !parsed.ok()) return parsed;
  T out{};
  if (!decode(doc.root(), out))
    return Status::invalidArgument("the answer does not have the shape its report reads");
  return out;
}

}  // namespace tarvok

#endif  // TARVOK_REPLY_H_
