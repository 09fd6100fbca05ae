// SPDX-License-Identifier: Apache-2.0
// What every tool handler reads its arguments with, and how an argument
// becomes part of a request's path.
//
// tekst and liczba read an argument leniently: a missing argument or one of
// the wrong JSON type gives the default, so an optional argument never makes
// a call fail. An id that goes into a path is checked by idForPath (it must
// stay one segment) and escaped by segment. None of them throws.
#ifndef TARVOK_ARGUMENTS_H_
#define TARVOK_ARGUMENTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "mcp/plan.h"

namespace tarvok {

// The argument as trimmed text; the default when it is missing, not a
// string, or only white space.
std::string tekst(const Arguments& a, std::string_view name, std::string_view defaultValue);

// The argument as a whole number: a JSON number truncated toward zero, or
// the decimal integer a string starts with; the default otherwise.
int64_t liczba(const Arguments& a, std::string_view name, int64_t defaultValue);

// An id escaped as one path segment: letters, digits and -_.~$&+:=@ stay,
// every other byte becomes %XX.
std::string segment(std::string_view id);

// The value of the argument named argument, checked to stay one path
// segment: "." and ".." would be taken as steps up the path by the service,
// a proxy or a CDN that normalises dot segments, and lead the token to
// another path, so they are refused with a message naming the argument.
// Returns the value unchanged (not yet escaped) when it can be used.
StatusOr<std::string> idForPath(std::string_view argument, std::string id);

}  // namespace tarvok

#endif  // TARVOK_ARGUMENTS_H_
