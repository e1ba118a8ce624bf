// The publications table: one row per publication, its rule stored as compact JSON.
// Storage order is the row order (rowid): updating a rule keeps its place. Every
// awaitable call here runs its store work as one job off the worker threads.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app_state.h"
#include "common/result.h"
#include "common/runtime.h"
#include "network/rule.h"
#include "store/database.h"

namespace cv {

using StoredPublication = std::pair<std::string, Rule>;  // (id, rule)

// Every publication in storage order; one unreadable row fails the whole listing.
Result<std::vector<StoredPublication>> list_publications(Db& db);
// Inserts the row, or replaces the rule of an existing id.
Status store_publication(Db& db, const std::string& id, const Rule& rule);
// Deletes the row; false when no row had that id.
Result<bool> delete_publication(Db& db, const std::string& id);
// Whether the project has a port row with that host port and protocol.
Result<bool> project_port_exists(Db& db, const std::string& project, uint16_t port,
                                 const std::string& protocol);

Task<Result<std::vector<StoredPublication>>> list_publications(const AppState& state);
Task<Status> store_publication(const AppState& state, std::string id, Rule rule);
Task<Result<bool>> delete_publication(const AppState& state, std::string id);
Task<Result<bool>> project_port_exists(const AppState& state, std::string project, uint16_t port,
                                       std::string protocol);

// The pair with `id` among `listed`, or nullptr.
const StoredPublication* find_publication(const std::vector<StoredPublication>& listed,
                                          std::string_view id);

}  // namespace cv
