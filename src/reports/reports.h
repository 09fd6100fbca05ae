// SPDX-License-Identifier: Apache-2.0
// The report renderers: each turns one JSON reply of the tracing service
// into a fixed-width plain-text report for the agent.
//
// A renderer never fails. It decodes the body strictly (reply.h); a body that
// does not decode comes back through ladnie() instead. Row limits of zero or
// less print the header sentence and no rows.
#ifndef TARVOK_REPORTS_H_
#define TARVOK_REPORTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "reports/reply_records.h"

namespace tarvok {

// Appends the column header of the request rows.
void requestHeader(std::string& out);
// Appends one request row: id, duration, status, queries, N+1 mark, URI.
void wierszZadania(std::string& out, const records::zadanie& z);

// tarvok_sites: the reply to GET /console/v1/sites (sites, each with its
// server and statistics), one row per site in the reply's order, or a
// sentence when there are none. No limit. A wrong shape comes back through
// ladnie().
std::string tabelaSerwisow(std::string_view body);

// tarvok_overview (limits 12 and 10) and tarvok_slow_pages (its limit, 0):
// the answer of GET /console/v1/sites/{id}/overview. The headline figures,
// then at most limitUrl URLs slowest first by p95 and at most
// componentLimit components by self time; a limit of zero or less leaves
// its section out. A wrong shape comes back through ladnie().
std::string podsumowaniePrzegladu(std::string_view body, int64_t limitUrl, int64_t componentLimit);

// tarvok_slow_queries of both tool sets: the reply to
// .../queries/slow (console) or /api/v1/queries/slow (collector). At most
// limit fingerprints, most total time (count times average) first, each SQL
// text folded onto one line and cut. A sentence when there are none; a
// wrong shape comes back through ladnie().
std::string tabelaZapytan(std::string_view body, int64_t limit);

// tarvok_components of both tool sets: the reply to .../components. At most
// limit components, most self time first, with how many requests were
// profiled. A sentence when there are none (profiling off); a wrong shape
// comes back through ladnie().
std::string tabelaKomponentow(std::string_view body, int64_t limit);

// tarvok_traces (cloud): the reply to .../traces. At most limit requests,
// slowest first, as request rows. A sentence when there are none; a wrong
// shape comes back through ladnie().
std::string tabelaSladow(std::string_view body, int64_t limit);

// tarvok_errors: the reply to .../errors. At most limit failed requests,
// those with a PHP error first, each slowest first, with the error's file,
// line and message under its row. A sentence when there are none; a wrong
// shape comes back through ladnie().
std::string tabelaBledow(std::string_view body, int64_t limit);

// tarvok_trace (cloud): the reply to GET /console/v1/traces/{id}. One
// request in full: time split, resources, errors, outbound calls slowest
// first, components, and at most 8 of its queries slowest first. No limit
// argument. A wrong shape comes back through ladnie().
std::string kartaSladu(std::string_view body);

// tarvok_compare: the reply to .../compare. Ranges A and B side by side, with
// the change of each measured row marked better or worse from 5 % on. No
// limit. A wrong shape comes back through ladnie().
std::string tabelaPorownania(std::string_view body);

// Appends one measured row of the comparison, where lower is better.
void wierszPorownania(std::string& out, std::string_view label, std::string_view unit,
                      double a, double b);

// tarvok_alerts (cloud): the reply to GET /console/v1/alerts. Every firing
// alert, worst overrun (value over threshold) first, or a sentence when none
// fire. No limit. A wrong shape comes back through ladnie().
std::string tabelaAlertow(std::string_view body);

}  // namespace tarvok

#endif  // TARVOK_REPORTS_H_
