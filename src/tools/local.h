// SPDX-License-Identifier: Apache-2.0
// Local mode: the nine tools over the collector on this machine and the
// start that joins them to a collector client.
//
// Contract: each tool is a function from its arguments to the one GET it
// needs and the renderer of its reply (toolset.h); only a missing domain or
// trace id, or one that cannot be a path segment, is an argument error. The
// client signs a
// fresh collector token for every request (collector_token.h); the domains
// report lives in domains_report.h, the other replies are shown as the
// collector wrote them.
#ifndef TARVOK_LOCAL_H_
#define TARVOK_LOCAL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "mcp/plan.h"
#include "mcp/protocol.h"
#include "tools/toolset.h"

namespace tarvok {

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

}  // namespace tarvok

#endif  // TARVOK_LOCAL_H_
