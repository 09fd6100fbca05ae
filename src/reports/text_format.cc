// SPDX-License-Identifier: Apache-2.0
#include "reports/text_format.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace tarvok {
namespace {

struct Conv {
  bool left = false;
  size_t width = 0;
  int precision = -1;  // -1: none given
  char verb = 0;
};

// Reads the conversion after a '%' at format[i]; returns the index after it,
// with conv.verb 0 when the format ends inside the conversion.
size_t readConv(std::string_view format, size_t i, Conv& conv) {
  while (i < format.size() && format[i] == '-') {
    conv.left = true;
    ++i;
  }
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    conv.width = conv.width * 10 + static_cast<size_t>(format[i] - '0');
    ++i;
  }
  if (i < format.size() && format[i] == '.') {
    conv.precision = 0;
    ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      conv.precision = conv.precision * 10 + (format[i] - '0');
      ++i;
    }
  }
  if (i < format.size()) conv.verb = format[i++];
  return i;
}

void appendInteger(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Fixed notation with the given number of decimals, correctly rounded from
// the exact binary value (as printf does). Infinities and NaN print as
// "+Inf", "-Inf" and "NaN".
void appendFixed(std::string& out, double v, int precision) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // The integer part of a double has at most 309 digits.
  const size_t need = 320 + static_cast<size_t>(precision);
  char stack[512];
  std::string heap;
  char* buf = stack;
  if (need > sizeof stack) {
    heap.resize(need);
    buf = heap.data();
  }
  const auto r = std::to_chars(buf, buf + need, v, std::chars_format::fixed, precision);
  out.append(buf, r.ptr);
}

void appendShortest(std::string& out, double v) {
  if (!std::isfinite(v)) {
    appendFixed(out, v, 0);
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendList(std::string& out, const std::vector<std::string_view>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(list[i]);
  }
  out.push_back(']');
}

const char* kindName(Arg::Kind k) {
  switch (k) {
    case Arg::Kind::integer: return "int";
    case Arg::Kind::floating: return "float";
    case Arg::Kind::text: return "text";
    case Arg::Kind::list: return "list";
  }
  return "?";
}

// The argument as %v prints it.
void appendValue(std::string& out, const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::integer: appendInteger(out, a.integer()); break;
    case Arg::Kind::floating: appendShortest(out, a.number()); break;
    case Arg::Kind::text: out.append(a.text()); break;
    case Arg::Kind::list: appendList(out, a.list()); break;
  }
}

// A conversion that does not suit its argument, shown where it stands.
void appendMismatch(std::string& out, char verb, const Arg& a) {
  out.append("%!");
  out.push_back(verb);
  out.push_back('(');
  out.append(kindName(a.kind()));
  out.push_back('=');
  appendValue(out, a);
  out.push_back(')');
}

// Appends the argument converted by conv, without padding.
void appendConverted(std::string& out, const Conv& conv, const Arg& a) {
  const Arg::Kind k = a.kind();
  switch (conv.verb) {
    case 'd':
      if (k == Arg::Kind::integer) return appendInteger(out, a.integer());
      break;
    case 'f':
      if (k == Arg::Kind::floating)
        return appendFixed(out, a.number(), conv.precision < 0 ? 6 : conv.precision);
      break;
    case 's':
      if (k == Arg::Kind::text) return out.append(a.text()), void();
      if (k == Arg::Kind::list) return appendList(out, a.list());
      break;
    case 'v':
      return appendValue(out, a);
  }
  appendMismatch(out, conv.verb, a);
}

// Pads the piece out[start..] to the width, counting code points.
void pad(std::string& out, size_t start, const Conv& conv) {
  if (conv.width == 0) return;
  const size_t n = codePoints(std::string_view(out).substr(start));
  if (n >= conv.width) return;
  const size_t fill = conv.width - n;
  if (conv.left) {
    out.append(fill, ' ');
  } else {
    out.insert(start, fill, ' ');
  }
}

}  // namespace

void appendFormat(std::string& out, std::string_view format, std::initializer_list<Arg> args) {
  const Arg* next = args.begin();
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    Conv conv;
    i = readConv(format, percent + 1, conv);
    if (conv.verb == 0) {
      out.append("%!(NOVERB)");
      break;
    }
    if (conv.verb == '%') {
      out.push_back('%');
      continue;
    }
    const size_t start = out.size();
    if (next == args.end()) {
      out.append("%!");
      out.push_back(conv.verb);
      out.append("(MISSING)");
      continue;
    }
    appendConverted(out, conv, *next++);
    pad(out, start, conv);
  }
  if (next != args.end()) {
    out.append("%!(EXTRA ");
    for (const Arg* a = next; a != args.end(); ++a) {
      if (a != next) out.append(", ");
      out.append(kindName(a->kind()));
      out.push_back('=');
      appendValue(out, *a);
    }
    out.push_back(')');
  }
}

std::string formatText(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  appendFormat(out, format, args);
  return out;
}

std::string przytnij(std::string_view text, int64_t cap) {
  if (cap >= 0 && text.size() <= static_cast<uint64_t>(cap)) return std::string(text);
  size_t keep = cap > 1 ? static_cast<size_t>(cap - 1) : 0;
  // Back off over continuation bytes to the start of the character that the
  // cut would split; a UTF-8 character has at most three of them.
  for (int k = 0; k < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80;
       ++k) {
    --keep;
  }
  std::string out(text.substr(0, keep));
  out.append("…");
  return out;
}

std::string czasSumy(double ms) {
  if (ms >= 3600000) return formatText("%.1f h", {ms / 3600000});
  if (ms >= 60000) return formatText("%.1f min", {ms / 60000});
  if (ms >= 1000) return formatText("%.1f s", {ms / 1000});
  return formatText("%.0f ms", {ms});
}

std::string liczbaAlertu(double x) {
  if (x == 0) return "0";
  if (x < 1) return formatText("%.3f", {x});
  if (x < 100) return formatText("%.1f", {x});
  return formatText("%.0f", {x});
}

std::string jednaLinia(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n' || c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  const std::string_view trimmed = trimSpace(out);
  return std::string(trimmed);
}

}  // namespace tarvok
