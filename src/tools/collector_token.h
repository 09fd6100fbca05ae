// SPDX-License-Identifier: Apache-2.0
// The collector access token of local mode: a short-lived HS256 JSON Web
// Token signed with the collector's shared secret, fresh for every request.
//
// Contract: with an empty secret no token is made (""), and the request goes
// out without an Authorization header. Otherwise the token is the fixed
// header, the payload {"exp","iat","role","sub"} in that order, and the
// HMAC-SHA-256 signature, each an unpadded base64url segment. The secret
// never leaves the record except as the HMAC key. Signing fails (internal)
// only when OpenSSL does (no memory); the request then does not go out.
#ifndef TARVOK_COLLECTOR_TOKEN_H_
#define TARVOK_COLLECTOR_TOKEN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace tarvok {

// Signs short-lived HS256 tokens for the collector. The secret never leaves
// this record except as the HMAC key.
struct tokenLokalny {
  std::string sekret;
  std::string rola;
  std::string sub;

  // A fresh token signed now, or "" when the secret is empty.
  StatusOr<std::string> podpisz() const;
  // The same, for a given signing second.
  StatusOr<std::string> signFor(int64_t iat) const;
};

// Unpadded base64url (RFC 4648 section 5) of any bytes.
std::string base64url(std::string_view bytes);

}  // namespace tarvok

#endif  // TARVOK_COLLECTOR_TOKEN_H_
