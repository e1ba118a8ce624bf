// The TLS client side of the relay proxy's outside peers (the account service and
// the relay gateway's wss sockets): one client context for the process, peers
// verified against the system's root store, TLS 1.2 or later, and per connection SNI
// with the peer's name (or address) checked against its certificate.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "common/result.h"
#include "common/runtime.h"

namespace cv {

using TlsClientStream = asio::ssl::stream<asio::ip::tcp::socket>;

// The process's client context, built on first use. It reads the trust store's
// files, so call it on the blocking pool.
Result<asio::ssl::context*> proxy_tls_context();

// Turns on SNI and the certificate's name check for `host` (an address literal when
// `host_is_address`: no SNI, the certificate's IP entries are checked instead).
boost::system::error_code prepare_tls_client(TlsClientStream& tls, const std::string& host,
                                             bool host_is_address);

// For tests only: trust the certificates in `ca_file` instead of the system's root
// store. Takes effect for the context built after it (call it first).
void use_proxy_trust_file_for_tests(std::string ca_file);

}  // namespace cv
