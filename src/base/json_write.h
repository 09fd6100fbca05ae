// SPDX-License-Identifier: Apache-2.0
// The JSON writer of every message this program sends.
//
// Output is compact and on one line: object members in ascending byte order of
// their keys (nlohmann's object type is a sorted map), strings with "<", ">",
// "&", U+2028 and U+2029 written as \u escapes, control characters escaped and
// invalid UTF-8 replaced by U+FFFD, so that whatever a tool or the tracing
// service put into a text, the line stays valid JSON and safe to embed in HTML.
#ifndef TARVOK_JSON_WRITE_H_
#define TARVOK_JSON_WRITE_H_

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvok {

// Appends s as a quoted JSON string. This is the form of the wire, read by a
// JSON parser: invalid UTF-8 is replaced, not shown byte by byte as
// quoteEscaped (protocol.h) and the call log (call_log.h) do for a person.
void writeString(std::string& out, std::string_view s);
// s as a quoted JSON string, for a message that names a value as JSON writes
// it (the header refusals of stateless.h).
std::string quoted(std::string_view s);

// Appends a number in the shortest form that reads back to the same double,
// laid out as ECMAScript's Number#toString does: plain decimals from 1e-6 up
// to 1e21, exponent form (1e+21, 1e-7) outside. Non-finite values write null.
void writeNumber(std::string& out, double v);

// Appends v compactly. Integers keep their exact digits.
void writeCompact(std::string& out, const nlohmann::json& v);
std::string compact(const nlohmann::json& v);

}  // namespace tarvok

#endif  // TARVOK_JSON_WRITE_H_
