// The settings table: one text value per key ("config", "runtime", "step",
// "startup", "portTransport", ...). The Db& forms run on the caller's connection (so
// they can join its transaction); the data-directory forms open their own and must
// run off the workers; the awaitable forms are one store job each.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/runtime.h"
#include "store/database.h"

namespace cv {

// A setting's value; nullopt when not set.
Result<std::optional<std::string>> get_setting(Db& db, std::string_view key);
// The same on a connection of its own.
Result<std::optional<std::string>> get_setting(const std::string& data_dir, std::string_view key);
// Upserts a setting.
Status put_setting(Db& db, std::string_view key, std::string_view value);
// Removes a setting (nothing when it is not set).
Status delete_setting(Db& db, std::string_view key);

// get_setting as a store job.
Task<Result<std::optional<std::string>>> load_setting(std::string data_dir, std::string key);
// Upserts one setting as a store job.
Task<Status> save_setting(std::string data_dir, std::string key, std::string value);

using SettingValue = std::pair<std::string, std::string>;
// Upserts the settings in order in one write transaction: all of them or none.
Task<Status> save_settings_together(std::string data_dir, std::vector<SettingValue> values);
// Upserts the settings in order on one connection, each on its own: a failure of one
// does not keep the others from landing. The first failure is returned.
Task<Status> save_settings_each(std::string data_dir, std::vector<SettingValue> values);
// On a connection of its own (off the workers only), in one write transaction: when
// setting `key` holds `expected`, upserts `values` in order (all of them or none).
// Whether it held `expected`.
Result<bool> replace_settings_if(const std::string& data_dir, std::string_view key,
                                 std::string_view expected, const std::vector<SettingValue>& values);

}  // namespace cv
