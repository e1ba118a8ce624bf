/*
 * Hands a relay to its TCP or UDP loop by the alternative its listener holds, moving listener,
 * sources and token along; only the TCP loop takes the proxy flag.
 */
#include "network/relay.h"

namespace cv {

Task<void> run_relay_listener(RelaySpec spec) {
  if (auto* tcp = std::get_if<asio::ip::tcp::acceptor>(&spec.listener)) {
    co_await run_relay_tcp_listener(std::move(*tcp), std::move(spec.sources), spec.target,
                                    spec.proxy_header, std::move(spec.cancel));
  } else {
    auto socket = std::get<std::shared_ptr<asio::ip::udp::socket>>(std::move(spec.listener));
    co_await run_relay_udp_listener(std::move(socket), std::move(spec.sources), spec.target,
                                    std::move(spec.cancel));
  }
}

}  // namespace cv
