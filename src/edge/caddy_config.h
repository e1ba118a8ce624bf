// The edge configuration (tls/caddy.json): one compact JSON object with sorted keys,
// so the same inputs always give the same bytes. Caddy listens only on the internal
// listener, trusts a PROXY line only from 127.0.0.1, obtains the host's certificate
// by ACME (TLS-ALPN-01 on its own listener) and proxies to the dashboard with the
// two edge headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace cv {

inline constexpr const char* kEdgePathNotUtf8Text =
    "The installation directory's path is not valid UTF-8 text, so the dashboard cannot "
    "be published over HTTPS. Move the installation to a plainly named folder.";

struct EdgeConfigInput {
  std::string host;                  // the public host: a domain name or an IP literal
  uint16_t dashboard_port = 0;       // the dashboard on 127.0.0.1
  std::string data_dir;              // absolute path of the data directory
  std::vector<std::string> sources;  // allowed clients as entered; empty admits all
  std::string edge_key;              // the text of edge.key
  std::string acme_directory;        // the certificate authority's ACME v2 directory
};

// The configuration text. Fails only for a data directory path that is not UTF-8.
Result<std::string> caddy_config_text(const EdgeConfigInput& input);

}  // namespace cv
