// SPDX-License-Identifier: Apache-2.0
#include "reports/domains_report.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "reports/reply.h"
#include "reports/reply_records.h"
#include "reports/pretty.h"
#include "reports/text_format.h"

namespace tarvok {

// Sorts all decoded rows before applying the limit, so the slowest domains are kept whatever order
// the collector sent them in.
std::string tabelaDomen(std::string_view body, int64_t limit) {
  using records::Domain;
  using records::DomainList;
  // Declared before the answer so that it is destroyed after it; the row texts point into it until
  // the last line is formatted.
  Document doc;
  StatusOr<DomainList> loaded = readSome<DomainList>(doc, body);
  if (!loaded) return ladnie(body);
  DomainList& answer = *loaded;
  std::vector<Domain>& rows = answer.domains;
  if (rows.empty()) return "No domains have reported traces in this window.";
  // Stable, so that domains with equal averages keep the collector's order
  // from one call to the next.
  std::stable_sort(rows.begin(), rows.end(), [](const Domain& a, const Domain& b) {
    return a.avgDurationMs > b.avgDurationMs;
  });
  // With 12 rows a limit of 50 gives 12, so the loop stays within the vector; a negative limit
  // stays negative and the loop does not run.
  const int64_t shown = std::min<int64_t>(limit, static_cast<int64_t>(rows.size()));
  std::string out;
  appendFormat(out,
               "%d domains reporting, showing the %d slowest by average time. "
               "Pass host as site_id.\n\n",
               {answer.count, shown});
  appendFormat(out, "%-36s %-10s %-10s %8s %8s %9s %7s %8s\n",
               {"host", "app", "owner", "requests", "avg ms", "max ms", "N+1", "queries"});
  for (int64_t i = 0; i < shown; ++i) {
    const Domain& d = rows[static_cast<size_t>(i)];
    // The cuts at 36, 10 and 10 match the column widths here and in the header line; change them
    // together.
    appendFormat(out, "%-36s %-10s %-10s %8d %8.0f %9.0f %7d %8d\n",
                 {przytnij(d.host, 36), przytnij(d.app, 10), przytnij(d.owner, 10), d.requests,
                  d.avgDurationMs, d.maxDurationMs, d.n1Count, d.totalQueries});
  }
  return out;
}

}  // namespace tarvok
