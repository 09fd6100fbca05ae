// SPDX-License-Identifier: Apache-2.0
// UTF-8 helpers shared by the JSON writer, the report formatter and the
// argument readers: validity, repair, code point counting and trimming of
// Unicode white space.
#ifndef TARVOK_UTF8_H_
#define TARVOK_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvok {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there do not start one (overlong forms, surrogates and values past U+10FFFF
// are invalid). Writes the code point to *cp when it is non-null.
size_t utf8Sequence(std::string_view s, size_t i, char32_t* cp = nullptr);

// Length of the maximal invalid subpart at s[i], where utf8Sequence found no
// valid sequence: the bytes that one U+FFFD replaces.
size_t invalidSubpart(std::string_view s, size_t i);

bool validUtf8(std::string_view s);

// The text with every invalid sequence (each maximal invalid subpart, as the
// WHATWG decoder defines it) replaced by U+FFFD. Valid input comes back as is.
std::string fixUtf8(std::string_view s);

// Number of code points; an invalid byte counts as one.
size_t codePoints(std::string_view s);

// Unicode white space: the ASCII space characters, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t c);

// The text without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

void appendUtf8(std::string& out, char32_t cp);

// The text with every letter in lower case by Unicode's simple case mapping
// (ŻÓŁW becomes żółw); bytes that are not UTF-8 stay as they are.
std::string lowerUnicode(std::string_view s);

}  // namespace tarvok

#endif  // TARVOK_UTF8_H_
