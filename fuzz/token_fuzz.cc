// SPDX-License-Identifier: Apache-2.0
// The collector token signer on arbitrary secrets and times: three unpadded
// base64url segments, the fixed header, and an empty token only for an
// empty secret.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/collector_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t iat = 0;
  if (size >= 8) {
    std::memcpy(&iat, data, 8);
    data += 8;
    size -= 8;
  }
  tarvok::tokenLokalny t{std::string(reinterpret_cast<const char*>(data), size), "admin", "tarvok-mcp"};
  const tarvok::StatusOr<std::string> signedNow = t.signFor(iat);
  if (!signedNow) return 0;  // OpenSSL failed (no memory): no token, and no request
  const std::string& token = *signedNow;
  if (t.sekret.empty()) {
    if (!token.empty()) std::abort();
    return 0;
  }
  if (token.rfind("eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.", 0) != 0) std::abort();
  int dots = 0;
  for (char c : token) {
    if (c == '.') {
      ++dots;
      continue;
    }
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) std::abort();
  }
  if (dots != 2) std::abort();
  return 0;
}
