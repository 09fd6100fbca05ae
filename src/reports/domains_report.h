// SPDX-License-Identifier: Apache-2.0
// The domains report of local mode: the collector's list of domains as one
// fixed-width row each, slowest first, so that the agent can pick a host and
// pass it as site_id to the other local tools.
//
// Like the cloud renderers (reports.h) it never fails: a body that does not
// decode comes back through ladnie(), and a limit of zero or less prints the
// header sentence and no rows.
#ifndef TARVOK_DOMAINS_REPORT_H_
#define TARVOK_DOMAINS_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvok {

// tarvok_sites (local): the reply to GET /api/v1/domains. At most limit
// domains, slowest average first (ties keep the collector's order), under the
// count the collector reports. A sentence when there are none; a wrong shape
// comes back through ladnie().
std::string tabelaDomen(std::string_view body, int64_t limit);

}  // namespace tarvok

#endif  // TARVOK_DOMAINS_REPORT_H_
