// The proxy_rules table: one row per proxy rule, keyed by its slot (0-31). The Db&
// forms run on the caller's connection; the AppState forms are one store job each,
// on a fresh connection.
#pragma once

#include <cstdint>
#include <vector>

#include "app_state.h"
#include "common/result.h"
#include "common/runtime.h"
#include "proxy/resource.h"
#include "store/database.h"

namespace cv {

struct ProxyRule {
  uint8_t slot = 0;
  Resource resource;

  bool operator==(const ProxyRule&) const = default;
};

// Every rule in slot order. A row whose values do not fit the record (a slot above
// 255, a target outside 16 bits, a wrong column type) fails the whole load.
Result<std::vector<ProxyRule>> load_proxy_rules(Db& db);
// Inserts the rule; a slot already taken fails on the primary key.
Status insert_proxy_rule(Db& db, uint8_t slot, const Resource& resource);
// Deletes the row of `slot`; a missing row is not an error.
Status delete_proxy_rule(Db& db, uint8_t slot);

Task<Result<std::vector<ProxyRule>>> load_proxy_rules(const AppState& state);
Task<Status> insert_proxy_rule(const AppState& state, uint8_t slot, Resource resource);
Task<Status> delete_proxy_rule(const AppState& state, uint8_t slot);

}  // namespace cv
