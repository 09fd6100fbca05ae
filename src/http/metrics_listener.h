// SPDX-License-Identifier: Apache-2.0
// The metrics listener of HTTP mode: a small HTTP server on a port of its
// own that answers a scraper's GET /metrics with the counts of metrics.h.
#ifndef TARVOK_METRICS_LISTENER_H_
#define TARVOK_METRICS_LISTENER_H_

#include <memory>

#include "base/status.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tarvok {

class Metrics;

// The metrics listener. Destroying it closes the listening socket; a
// scraper's open connection ends with ioc. Destroy it while ioc does not run.
class MetricsListener {
 public:
  virtual ~MetricsListener() = default;
};

// Serves GET /metrics (anything else: 404; counts that cannot be collected:
// 500) from m on ioc's thread. socket is a listening TCP socket, bound
// already, which this takes over (and closes when it cannot); a scraper's
// connection is kept alive between scrapes. A failure to accept that does
// not pass comes long after this returned, with nobody to return it to: it
// is reported on standard error and ends this listener, not the service. m
// must outlive ioc's run. Returns the listener, or why the socket could not
// be taken over.
StatusOr<std::unique_ptr<MetricsListener>> serveMetrics(boost::asio::io_context& ioc, int socket,
                                                        const Metrics& m);

}  // namespace tarvok

#endif  // TARVOK_METRICS_LISTENER_H_
