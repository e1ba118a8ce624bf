// The local edition's own routes: the identity proof, the transport mode, the
// template catalog and template resolution.
#pragma once

#include <string>
#include <vector>

#include "route.h"

namespace cv::agent {

// The proof for `nonce`: lower-case hex HMAC-SHA256 keyed with the agent credential
// over the shared identity prefix followed by the nonce.
std::string identity_proof(std::string_view token, std::string_view nonce);

// GET "/local/identity/{nonce}", GET "/local/transport", GET "/local/catalog" and
// POST "/local/resolve". The catalog and resolution use `config.arch`.
std::vector<AgentRoute> local_api_routes();

}  // namespace cv::agent
