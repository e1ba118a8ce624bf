// The stream bridge: a project's terminal, log and statistics streams carried from
// the workload agent to the browser over the dashboard's WebSocket route. The
// browser authenticates on the socket itself (its first message is the session
// token); the agent is proven, then opened with a short-lived stream token. Every
// failure just drops the browser's connection: nothing is reported on the socket,
// and the service sends no close message of its own in either direction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app_state.h"
#include "common/http_server.h"
#include "frame/route.h"
#include "stream/stats_broadcast.h"

namespace cv {

using StreamSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// True for "terminal", "logs" and "stats".
bool is_stream_scope(std::string_view scope);

// The agent stream URL for `scope`, carrying a fresh stream token naming `user_id`
// and `project_id`, signed under state.fixed->agent_key and valid for 30 seconds.
std::string issue_agent_jwt(const AppState& state, const std::string& user_id,
                            const std::string& project_id, const std::string& scope);

// Route GET /api/stream/{id}/{scope}. No authentication here (a browser cannot set
// headers on a WebSocket request): a valid upgrade is accepted and the socket is
// bridged until it ends; anything else gets the framework's own plain-text reply.
Task<RouteReply> get_stream(RequestContext& ctx);

// One browser socket (already upgraded) from its first message to its end. From the
// moment its token is accepted, the session and the project access are re-checked
// every stream_recheck, also while the agent is proven and connected. Runs all its
// work on the executor it is started on, which must be a strand.
Task<void> bridge_stream_socket(AppState state, std::shared_ptr<StreamSocket> socket,
                                std::string project_id, std::string scope);

// The shared statistics stream of one project: relays the agent's samples into
// `sender` until the agent stream ends or no receiver is left (also while the agent
// connection is still being made), then removes the project's `streams` entry and
// closes the channel. The last-receiver check is made under the registry lock, so a
// browser that subscribes meanwhile keeps the pump alive instead of being handed a
// closed channel. Runs on a strand.
Task<void> pump_agent_stream(std::string url, std::shared_ptr<StatsBroadcast> sender, AppState state,
                             std::string project_id);

}  // namespace cv
