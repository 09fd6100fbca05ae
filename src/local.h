// SPDX-License-Identifier: Apache-2.0
// Local mode: the nine tools over the collector on this machine, the
// collector access token they carry and the domains report.
#ifndef TARVOK_LOCAL_H_
#define TARVOK_LOCAL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "protocol.h"
#include "toolset.h"

namespace tarvok {

// Signs short-lived HS256 tokens for the collector. The secret never leaves
// this record except as the HMAC key.
struct tokenLokalny {
  std::string sekret;
  std::string rola;
  std::string sub;

  // A fresh token signed now, or "" when the secret is empty.
  std::string podpisz() const;
  // The same, for a given signing second.
  std::string signFor(int64_t iat) const;
};

std::string base64url(std::string_view bytes);

// The query {"window": window_minutes}, default defaults, sent as read: the
// collector decides what 0 or a negative window means.
Query parametrOkna(const Arguments& a, int64_t defaults);

// site_id, or the unadvertised domain argument when site_id is missing or
// blank; a failure names tarvok_sites.
StatusOr<std::string> wymaganaDomena(const Arguments& a);

// The nine tools, in list order; built once.
const std::vector<toolSpec>& narzedziaLokalne();

// The start of local mode: the tools and the collector client (default
// http://127.0.0.1:9191) with a token signer.
Toolset startLocal(std::string_view url, std::string_view sekret);

// tarvok_sites (local): the answer of GET /api/v1/domains. At most limit
// domains, slowest average first (ties keep the collector's order), under the
// count the collector reports. A sentence when there are none; a wrong shape
// comes back through ladnie().
std::string tabelaDomen(std::string_view body, int64_t limit);

}  // namespace tarvok

#endif  // TARVOK_LOCAL_H_
