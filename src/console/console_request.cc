// SPDX-License-Identifier: Apache-2.0
#include "console/console_request.h"

#include "base/ascii.h"

namespace tarvok {

// Works byte by byte, so a multi-byte UTF-8 character becomes one %XX per byte. The keep test
// comes first: a space listed there stays a space even under SpaceAs::plus.
void appendPercentEncoded(std::string& out, std::string_view s, std::string_view keep,
                          SpaceAs spaceAs) {
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool alphanumeric =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alphanumeric || keep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else if (c == ' ' && spaceAs == SpaceAs::plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High four bits first: "/" is 0x2F and becomes %2F.
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
}

}  // namespace tarvok
