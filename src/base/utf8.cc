// SPDX-License-Identifier: Apache-2.0
#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

#include "base/ascii.h"

namespace tarvok {

// Decodes and encodes UTF-8 by hand, with one strict decoder, utf8Sequence, as the step of each
// loop that walks text. A result of 0 means no valid sequence, and each caller picks its own
// answer: validUtf8 fails, fixUtf8 substitutes, codePoints and lowerUnicode move on one byte,
// trimSpace stops. The index passed in must be below s.size(), since the lead byte is read
// unchecked.
size_t utf8Sequence(std::string_view s, size_t i, char32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only encode values below 0x80, which are overlong.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
    // After E0 a second byte below A0 would give a value under 0x800, which fits in two bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    // F4 90 would already be 0x110000, past the last code point.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    // A sequence cut off by the end of the text is invalid, and *cp stays unwritten.
    if (i + k >= s.size()) return 0;
    const unsigned char t = b(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    v = (v << 6) | (t & 0x3F);
  }
  if (cp) *cp = v;
  return n;
}

// Length of the maximal invalid subpart at s[i]: the lead byte plus the
// continuation bytes that could still have begun a valid sequence.
size_t invalidSubpart(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Starts at 1, so fixUtf8 always advances. E2 82 41 gives 2, while ED A0 80 gives 1 because A0
  // is above 9F.
  size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const unsigned char t = static_cast<unsigned char>(s[i + k]);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = utf8Sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string fixUtf8(std::string_view s) {
  std::string out;
  // Only a first guess: one bad byte can grow into the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Sequence(s, i);
    if (n > 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalidSubpart(s, i);
    }
  }
  return out;
}

size_t codePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const size_t n = utf8Sequence(s, i);
    // Steps one byte, not a whole subpart, so a cut-off E2 82 counts as two here but becomes one
    // U+FFFD in fixUtf8.
    i += n > 0 ? n : 1;
  }
  return count;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    const size_t n = utf8Sequence(s, start, &cp);
    // n is tested first because cp is not set when decoding fails.
    if (n == 0 || !isUnicodeSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    char32_t cp;
    const size_t n = utf8Sequence(s, k, &cp);
    // The sequence must end exactly at end, so stray continuation bytes stop the trimming. For "a"
    // and E3 80 80, k is 1 and n is 3, so end drops to 1.
    if (n != end - k || !isUnicodeSpace(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

// Picks the shortest form by range: 0xF3 becomes C3 B3.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lowerUnicode(std::string_view s) {
  // The C.UTF-8 locale carries Unicode's case mappings whatever the
  // environment says; without it only ASCII letters change.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = utf8Sequence(s, i, &cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    if (cp < 0x80) {
      out.push_back(lowerAscii(static_cast<char>(cp)));
    } else {
      // Encoded afresh, since the lower-case letter may take a different number of bytes.
      appendUtf8(out, utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp);
    }
    i += n;
  }
  return out;
}

}  // namespace tarvok
