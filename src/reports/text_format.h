// SPDX-License-Identifier: Apache-2.0
// The printf-style formatter of the text reports, and the small formatters
// that several reports share.
//
// appendFormat appends one formatted line to a report buffer. Widths count code
// points, not bytes, so "—" right-aligned in "%12s" gets eleven spaces before
// it. Conversions: %d (integer), %s (text), %f with an optional precision
// (fixed notation, never an exponent, rounded as C's printf rounds), %v (a
// list of texts as "[a b]"; other kinds print as %d, %s or the shortest %f),
// %% and an optional width with "-" for left alignment. An argument of the
// wrong kind prints "%!d(...)", a missing one "%!d(MISSING)", and unused
// arguments "%!(EXTRA ...)": a mistake shows in the report, never crashes.
#ifndef TARVOK_TEXT_FORMAT_H_
#define TARVOK_TEXT_FORMAT_H_

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarvok {

// One argument of appendFormat. It only refers to texts and lists, so it must not
// outlive the call it is built for.
class Arg {
 public:
  enum class Kind { integer, floating, text, list };

  template <std::integral T>
  Arg(T v) : kind_(Kind::integer), i_(static_cast<int64_t>(v)) {}
  Arg(double v) : kind_(Kind::floating), f_(v) {}
  Arg(std::string_view v) : kind_(Kind::text), s_(v) {}
  Arg(const char* v) : kind_(Kind::text), s_(v) {}
  Arg(const std::string& v) : kind_(Kind::text), s_(v) {}
  Arg(const std::vector<std::string_view>& v) : kind_(Kind::list), list_(&v) {}

  Kind kind() const { return kind_; }
  int64_t integer() const { return i_; }
  double number() const { return f_; }
  std::string_view text() const { return s_; }
  const std::vector<std::string_view>& list() const { return *list_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  double f_ = 0;
  std::string_view s_;
  const std::vector<std::string_view>* list_ = nullptr;
};

void appendFormat(std::string& out, std::string_view format, std::initializer_list<Arg> args = {});
std::string formatText(std::string_view format, std::initializer_list<Arg> args = {});

// The cut rule: text of at most cap bytes comes back unchanged; longer text
// becomes at most cap-1 bytes, backed off to the start of a character so
// that no partial character remains, followed by "…". A cut ASCII text is
// therefore exactly cap characters wide.
std::string przytnij(std::string_view text, int64_t cap);

// A total time in milliseconds with the unit that suits it: "1.2 h",
// "3.5 min", "4.0 s", "870 ms". The unit is chosen on the unrounded value.
std::string czasSumy(double ms);

// An alert value or threshold: "0", three decimals below 1, one below 100,
// none from 100 up. The precision is chosen on the unrounded value.
std::string liczbaAlertu(double x);

// The text on one line: line feeds and tabs become spaces, runs of spaces
// become one, and Unicode white space is trimmed at both ends. Other control
// characters inside stay. Failure messages are folded by transfer.cc's own
// rule, which keeps their spacing; the escapers of call_log.h and
// quoteEscaped (protocol.h) show such characters instead of folding them.
std::string jednaLinia(std::string_view text);

}  // namespace tarvok

#endif  // TARVOK_TEXT_FORMAT_H_
