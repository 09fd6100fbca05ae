// SPDX-License-Identifier: Apache-2.0
#include "tools/collector_token.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>

#include "base/status.h"
#include "base/wall_clock.h"
#include "base/json_write.h"

namespace tarvok {
namespace {

// Makes the signed token text in steps: podpisz reads the clock and passes the second to signFor,
// which writes the payload, puts the constant header before it and has hmacSha256 sign the two.
// base64url encodes all three parts. Between calls only the encoded header is kept.
constexpr int64_t kTokenLifetime = 300;  // seconds; far beyond one request's 30 s

// HMAC-SHA-256 through OpenSSL 3's EVP_MAC; it fails only when OpenSSL
// does (no memory).
StatusOr<std::string> hmacSha256(std::string_view key, std::string_view data) {
  // A failed fetch leaves ctx null, which stops the && chain below before EVP_MAC_init. Both free
  // calls accept null, so one cleanup path serves every outcome.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  // The parameter points into digest, so that array must live until EVP_MAC_init has read it. The
  // size 0 makes OpenSSL take the string's own length.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t len = 0;
  const bool ok = ctx != nullptr &&
                  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                               params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()),
                                 data.size()) == 1 &&
                  EVP_MAC_final(ctx, md, &len, sizeof md) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) return Status::internal("cannot sign the collector token: OpenSSL's HMAC failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

const std::string& headerSegment() {
  static const std::string h = base64url(R"({"alg":"HS256","typ":"JWT"})");
  return h;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The padded length is an upper bound: 4 bytes reserve 8 characters and use 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and two give three, with the missing low bits as zero:
  // the single byte "M" becomes "TQ".
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(kAlphabet[v >> 6 & 63]);
  }
  return out;
}

StatusOr<std::string> tokenLokalny::podpisz() const {
  // Returns before the clock is read; signFor repeats the test because it can be called directly.
  if (sekret.empty()) return std::string();
  return signFor(nowUnix());
}

StatusOr<std::string> tokenLokalny::signFor(int64_t iat) const {
  if (sekret.empty()) return std::string();
  // A clock at the end of time must not wrap the expiry into the past.
  const int64_t exp = iat > INT64_MAX - kTokenLifetime ? INT64_MAX : iat + kTokenLifetime;
  // With iat 1000 the payload starts {"exp":1300,"iat":1000.
  std::string payload = "{\"exp\":" + std::to_string(exp) + ",\"iat\":" + std::to_string(iat) +
                        ",\"role\":";
  writeString(payload, rola);
  payload.append(",\"sub\":");
  writeString(payload, sub);
  payload.push_back('}');
  std::string token = headerSegment() + "." + base64url(payload);
  // The signature covers the encoded header, the dot and the encoded payload exactly as sent, so
  // token may only be appended to after this call.
  const StatusOr<std::string> signature = hmacSha256(sekret, token);
  if (!signature) return signature.status();
  token.push_back('.');
  token.append(base64url(*signature));
  return token;
}

}  // namespace tarvok
