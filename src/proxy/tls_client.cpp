#include "proxy/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <optional>

namespace cv {

namespace {

std::mutex trust_mu;
std::string trust_file;  // "" : the system's root store

}  // namespace

void use_proxy_trust_file_for_tests(std::string ca_file) {
  std::lock_guard lock(trust_mu);
  trust_file = std::move(ca_file);
}

Result<asio::ssl::context*> proxy_tls_context() {
  static std::once_flag once;
  static std::optional<asio::ssl::context> context;
  static std::string failure;
  std::call_once(once, [] {
    std::string file;
    {
      std::lock_guard lock(trust_mu);
      file = trust_file;
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    if (!ec) {
      if (file.empty()) ctx.set_default_verify_paths(ec);
      else ctx.load_verify_file(file, ec);
    }
    if (!ec) ctx.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) {
      failure = ec.message();
      return;
    }
    context.emplace(std::move(ctx));
  });
  if (!context) return Error(failure);
  return &*context;
}

boost::system::error_code prepare_tls_client(TlsClientStream& tls, const std::string& host,
                                             bool host_is_address) {
  SSL* ssl = tls.native_handle();
  auto fail = [] {
    return boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                     asio::error::get_ssl_category());
  };
  if (host_is_address) {
    // SNI carries names only; an address literal is checked against the
    // certificate's IP entries.
    if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), host.c_str()) != 1) return fail();
  } else {
    if (::SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail();
    if (::SSL_set1_host(ssl, host.c_str()) != 1) return fail();
  }
  boost::system::error_code ec;
  tls.set_verify_mode(asio::ssl::verify_peer, ec);
  return ec;
}

}  // namespace cv
