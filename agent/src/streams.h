// The project streams: an interactive shell in the project's container
// ("/ws/terminal"), its followed log ("/ws/logs") and its live resource usage
// ("/ws/stats"), each a WebSocket opened by the service's stream bridge. The routes
// are exempt from the bearer check; each connection instead carries a stream token
// (common/stream_token.h) in its query member "token", checked once when it opens.
//
// Close codes: 4401 "missing token" / "invalid token"; 1000 when the source ends;
// 1011 "stream error" when the source fails, or the start of the failure's message
// when the stream cannot be set up (no such container, engine unreachable).
//
// Closing a terminal socket closes the execution's stream; the engine itself keeps
// the shell running until it exits or its container stops.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/stream_token.h"
#include "route.h"

namespace cv::agent {

namespace engine {
class EngineClient;
}

inline constexpr char kMissingToken[] = "missing token";
inline constexpr char kInvalidToken[] = "invalid token";
inline constexpr char kStreamError[] = "stream error";
inline constexpr uint16_t kCloseUnauthorised = 4401;
// The shell of a terminal: bash when the container has it, else sh.
inline constexpr char kTerminalScript[] =
    "if command -v bash >/dev/null 2>&1; then exec bash; else exec sh; fi";
// Log lines replayed before following.
inline constexpr int kLogTail = 200;

// The close reason for a set-up failure: its first 100 characters, cut further at a
// character boundary to the 123 bytes a close frame can carry.
std::string setup_failure_reason(std::string_view message);

// Splits `bytes` appended to `carry` into the text complete so far (decoded as
// UTF-8, invalid sequences replaced) and keeps an incomplete last character in
// `carry` for the next piece.
std::string take_utf8(std::string& carry, std::string_view bytes);

// GET "/ws/terminal", "/ws/logs" and "/ws/stats" (open routes). `engine` must outlive
// the server.
std::vector<AgentRoute> stream_routes(engine::EngineClient& engine);

}  // namespace cv::agent
