/*
 * Turns a creation request into a stored, deployed project. The handler checks the request's
 * fields before it takes the change lock, picks a public port, has the agent resolve the template
 * with that port, and stores the project with its sealed plan and port rows in one transaction.
 * Deployment and then the port listener sync follow the commit. One FreePortSequence serves the
 * whole request, so the public port and the ports handed out inside the transaction are drawn from
 * the same candidates.
 */
#include "projects/create.h"

#include <limits>
#include <set>

#include "api_error.h"
#include "auth/session_user.h"
#include "common/crypto.h"
#include "projects/deploy.h"
#include "projects/vault.h"
#include "runtime/agent_client.h"
#include "runtime/config.h"
#include "store/jobs.h"
#include "store/projects.h"
#include "store/settings.h"
#include "transport/port_transport.h"

namespace cv {
namespace {

// Runs the full reader and drops its value, so the route's body check accepts exactly the bodies
// that the handler can parse again later.
Status check_new_project(const Json& body) {
  auto n = deserialize_new_project(body);
  if (!n) return std::move(n).error();
  return {};
}

// Decodes one UTF-8 scalar at `i` (the text is valid UTF-8: it came through the
// JSON reader); its length goes to `len`.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) { len = 1; return b; }
  if ((b >> 5) == 0x6 && i + 1 < s.size()) {
    len = 2;
    // The lead byte gives five bits and the next byte six: C2 A0 becomes 0x80 | 0x20 = 0xA0, the
    // no-break space.
    return ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  }
  if ((b >> 4) == 0xE && i + 2 < s.size()) {
    len = 3;
    return ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  // A four-byte character is stepped over whole but not decoded, since is_white_space knows
  // nothing above U+3000. Any other byte advances by one, so callers' loops always move forward.
  len = (b >> 3) == 0x1E ? 4 : 1;
  return 0x10FFFF;  // never white space
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The candidate host ports, probed lazily: a port is handed out only when its probe
// succeeds, and one whose probe failed is never looked at again.
class FreePortSequence {
 public:
  explicit FreePortSequence(std::vector<uint16_t> candidates) : candidates_(std::move(candidates)) {}
  std::optional<uint16_t> next() {
    while (at_ < candidates_.size()) {
      // The index moves before the probe, so a port is passed over for good whether it was handed
      // out or found busy.
      uint16_t port = candidates_[at_++];
      if (port_is_free(port)) return port;
    }
    return std::nullopt;
  }

 private:
  std::vector<uint16_t> candidates_;
  size_t at_ = 0;
};

// Takes JSON integers only: 8080.0 and "8080" give nothing. The range is tested before narrowing,
// or 65536 would turn into port 0. Unsigned values are tested first because is_number_integer is
// true for them as well.
std::optional<uint16_t> port_number(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= 65535) return static_cast<uint16_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 0 && n <= 65535) return static_cast<uint16_t>(n);
  }
  return std::nullopt;
}

// Empty for a plan that is not an object and for a limit that is missing, not an integer, negative
// or above 32 bits; store_project then refuses the plan. Zero passes.
std::optional<uint32_t> memory_limit(const Json& plan) {
  if (!plan.is_object()) return std::nullopt;
  auto it = plan.find("memLimitMb");
  if (it == plan.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto n = it->get<uint64_t>();
    if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
  } else if (it->is_number_integer()) {
    auto n = it->get<int64_t>();
    if (n >= 0 && n <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
      return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

struct Stored {
  std::string id;
};

// Steps from the budget to the commit, in one store job on one connection in one
// deferred transaction; any failure rolls back, so nothing of the project is stored.
Task<Result<Stored>> store_project(const AppState& state, const SessionUser& user,
                                   const NewProject& req, const std::string& name,
                                   const Config& config, Json plan,
                                   const std::vector<TemplatePort>& ports, uint16_t public_port,
                                   FreePortSequence& sequence, const std::string& id) {
  // Capturing by reference works because this coroutine awaits the job directly, which keeps its
  // frame alive until the job ends.
  auto store = [&](Db& db) -> Result<Stored> {
    ProjectBudget reserved = CV_TRY(sum_project_budget(db));
    std::optional<uint32_t> memory = memory_limit(plan);
    if (!memory) return Error(err_bad_request(kInvalidMemoryMessage));
    // Widened to 64 bits so the sums cannot wrap. The extra 2 matches the storage+2 that
    // sum_project_budget counts for each stored project: with a disk budget of 100 and 60
    // reserved, a request for 38 just fits and 39 is refused.
    if (uint64_t{reserved.memory} + *memory > config.memory ||
        uint64_t{reserved.storage} + req.storage + 2 > config.disk)
      return Error(err_bad_request(kBudgetMessage));

    // memory_limit has already proved that the plan is an object, so members can be set by key
    // from here on.
    plan["id"] = id;
    plan["storageGb"] = req.storage;
    plan["ports"] = Json::object();
    std::vector<ProjectPort> rows;
    for (size_t i = 0; i < ports.size(); ++i) {
      // The first port must get public_port, because the agent resolved the template with that
      // number. For httpPort 80, udpPorts [53] and public port 20000, "80" maps to 20000 and "53"
      // to the next free port.
      std::optional<uint16_t> host = i == 0 ? std::optional<uint16_t>(public_port) : sequence.next();
      if (!host) return Error(err_bad_request(kPortsExhaustedMessage));
      plan["ports"][std::to_string(ports[i].internal)] = *host;
      rows.push_back(ProjectPort{*host, id, ports[i].internal, ports[i].proto, ports[i].http});
    }
    std::optional<std::string> root;
    if (auto it = plan.find("volumePath"); it != plan.end() && it->is_string())
      root = it->get<std::string>();
    ProjectRecord project;
    project.id = id;
    project.user = user.id;
    project.name = name;
    project.preset = req.key;
    // Sealed only after the id, storage and port map are in the plan, since deploy_project later
    // sends the opened plan to the agent as it was stored.
    project.spec = CV_TRY(encrypt_with_vault_key(state.fixed->data_dir, plan));
    project.memory = *memory;
    project.storage = req.storage;
    CV_TRY_STATUS(insert_project(db, project, root, rows));
    return Stored{id};
  };
  co_return co_await with_write(state.fixed->data_dir, store, Begin::deferred);
}

}  // namespace

const BodyType kNewProjectBody{"struct New", &check_new_project};

Result<NewProject> deserialize_new_project(const Json& body) {
  JsonObjectReader r = CV_TRY(JsonObjectReader::open(body, kNewProjectBody.name));
  NewProject n;
  n.name = CV_TRY(r.string("name"));
  n.key = CV_TRY(r.string("key"));
  const Json* values = CV_TRY(r.member("values"));
  if (!values->is_object())
    return json_data_error("invalid type for field `values`: " + json_kind(*values) +
                           ", expected a map");
  // The error names `values` and not the key inside it, whichever entry has the wrong type.
  for (auto it = values->begin(); it != values->end(); ++it)
    if (!it->is_string())
      return json_data_error("invalid type for field `values`: " + json_kind(*it) +
                             ", expected a string");
  n.values = *values;
  n.storage = CV_TRY(r.u32("storage"));
  return n;
}

// The first loop finds the start; the second runs forward and remembers the end of the last
// character that is not white space, because decode_at cannot step backwards. For " a b " begin is
// 1 and end stops at 4, giving "a b". Text of white space alone leaves both at its end and gives
// an empty string.
std::string trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len = 1;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    size_t len = 1;
    bool white = is_white_space(decode_at(text, i, len));
    i += len;
    if (!white) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::vector<TemplatePort> template_port_list(const Json& plan) {
  std::vector<TemplatePort> ports;
  // Shared by both protocols, because the plan's port map is keyed by the internal number alone:
  // 53 in both tcpPorts and udpPorts is kept once, as TCP.
  std::set<uint16_t> seen;
  auto add = [&](const Json& v, const char* proto, bool http) {
    std::optional<uint16_t> n = port_number(v);
    if (!n || !seen.insert(*n).second) return;
    ports.push_back({*n, proto, http});
  };
  if (!plan.is_object()) return ports;
  if (auto it = plan.find("httpPort"); it != plan.end()) add(*it, "tcp", true);
  for (const char* key : {"tcpPorts", "udpPorts"}) {
    auto it = plan.find(key);
    if (it == plan.end() || !it->is_array()) continue;
    for (const Json& v : *it) add(v, key[0] == 't' ? "tcp" : "udp", false);
  }
  return ports;
}

Task<RouteReply> create_project_handler(RequestContext& ctx) {
  const AppState& state = ctx.state;
  const SessionUser& user = *ctx.user;
  auto parsed = deserialize_new_project(ctx.body);
  if (!parsed) co_return parsed.error();
  const NewProject& req = *parsed;
  if (req.key != kStaticSiteKey) co_return err_bad_request(kPreviewTemplateMessage);
  std::string name = trim_white_space(req.name);
  // Emptiness is judged on the trimmed name but length on the name as sent, so surrounding spaces
  // count towards the limit.
  if (name.empty() || req.name.size() > kMaxProjectNameBytes || req.storage < kMinStorageGb ||
      req.storage > kMaxStorageGb || req.values.size() > kMaxTemplateValues)
    co_return err_bad_request(kProjectFieldsMessage);

  // Held until the reply: it is what keeps a second creation from choosing the
  // same ports or spending the same budget.
  AsyncMutex::Guard change = co_await state.locks.change_lock->lock();

  auto stored_config = co_await load_setting(state.fixed->data_dir, "config");
  if (!stored_config) co_return stored_config.error();
  if (!*stored_config) co_return err_bad_request(kFinishSetupMessage);
  auto config = parse_config(**stored_config);
  if (!config) co_return config.error();

  auto free = co_await load_free_ports(state.fixed->data_dir);
  if (!free) co_return free.error();
  FreePortSequence sequence(std::move(*free));
  std::optional<uint16_t> public_port = sequence.next();
  if (!public_port) co_return err_bad_request(kAllPortsInUseMessage);

  Json resolve = Json::object();
  resolve["key"] = req.key;
  resolve["publicPort"] = *public_port;
  resolve["values"] = req.values;
  auto plan = co_await agent_request(state, "POST", "/local/resolve", std::move(resolve));
  if (!plan) co_return plan.error();
  if (plan->is_object()) {
    // The flag is known only from the resolved plan, so this check has to follow the agent call;
    // nothing has been stored yet. Only the boolean true restricts the template.
    auto owner_only = plan->find("ownerOnly");
    if (owner_only != plan->end() && owner_only->is_boolean() && owner_only->get<bool>() &&
        !user.owner)
      co_return err_forbidden();
  }

  const std::string id = uuid_v4();
  // Must run before the next call, which moves the plan away.
  std::vector<TemplatePort> ports = template_port_list(*plan);
  auto stored = co_await store_project(state, user, req, name, *config, std::move(*plan), ports,
                                       *public_port, sequence, id);
  if (!stored) co_return stored.error();

  // The project is committed by now, so a failure from here on is reported without removing it,
  // and a failed deployment also skips the listener sync.
  Status deployed = co_await deploy_project(state, id);
  if (!deployed) co_return deployed.error();
  Status synced = co_await sync_port_transport(state);
  if (!synced) co_return synced.error();

  JsonMap reply = {{"id", id}};
  co_return http::json_response(200, to_compact(reply));
}

}  // namespace cv
