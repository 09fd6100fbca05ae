// SPDX-License-Identifier: Apache-2.0
// What a request header read by Beast means to the endpoint: whether its
// framing can be trusted, and the fields the endpoint reads, adapted into an
// HttpRequest.
//
// Every function here is pure: no I/O, no state, no exception. The
// connection (http_connection.h) calls them once a header is read.
#ifndef TARVOK_HTTP_REQUEST_H_
#define TARVOK_HTTP_REQUEST_H_

#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http_endpoint.h"
#include "net/net_address.h"

namespace tarvok {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The value of the first field f of req; empty when it has none.
std::string_view firstField(const BeastRequest& req, boost::beast::http::field f);

// The path of a request target, percent-decoded and without its query or
// fragment; an absolute-form target yields its path, and a path with a bad
// escape stays as sent.
std::string requestPath(std::string_view target);

// Whether where the body ends is known for sure (RFC 9112 section 6.3): a
// Transfer-Encoding must end in chunked and come without a Content-Length,
// and there is at most one Host (section 3.2). A request that fails is
// refused with 400, as its body could be read as a request of its own.
bool framingIsSafe(const BeastRequest& req);

// The fields the endpoint reads. remote is the socket's peer as text; the
// client address believes X-Forwarded-For only from trusted proxies
// (adresKlienta). A trace context sent on more than one line is dropped; a
// protocol header sent more than once is named in repeatedHeader.
HttpRequest adaptRequest(const BeastRequest& req, const TrustedNetworks& trusted,
                         std::string_view remote);

}  // namespace tarvok

#endif  // TARVOK_HTTP_REQUEST_H_
