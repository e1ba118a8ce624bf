/*
 * Reads and writes the key/value rows of settings, singly, in groups or on condition. The writers
 * of values all go through put_setting, and differ in what a failure does to the remaining pairs.
 * Functions returning a Task run as store jobs, while get_setting with a data_dir and
 * replace_settings_if open a connection themselves and work on the calling thread.
 */
#include "store/settings.h"

#include <vector>

#include "store/jobs.h"

namespace cv {

Result<std::optional<std::string>> get_setting(Db& db, std::string_view key) {
  Statement st = CV_TRY(db.prepare("SELECT value FROM settings WHERE key=?"));
  st.bind(1, key);
  bool row = CV_TRY(st.step());
  // An absent key gives an empty optional, which stays distinct from a stored empty string and
  // from a store error.
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>(st.text(0));
}

Result<std::optional<std::string>> get_setting(const std::string& data_dir, std::string_view key) {
  Db db = CV_TRY(open_database(data_dir));
  return get_setting(db, key);
}

Status put_setting(Db& db, std::string_view key, std::string_view value) {
  Statement st = CV_TRY(db.prepare(
      "INSERT INTO settings VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  st.bind(1, key).bind(2, value);
  return st.run();
}

Status delete_setting(Db& db, std::string_view key) {
  Statement st = CV_TRY(db.prepare("DELETE FROM settings WHERE key=?"));
  st.bind(1, key);
  return st.run();
}

Task<Result<std::optional<std::string>>> load_setting(std::string data_dir, std::string key) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) { return get_setting(db, key); });
}

Task<Status> save_setting(std::string data_dir, std::string key, std::string value) {
  co_return co_await with_db(std::move(data_dir),
                             [&](Db& db) { return put_setting(db, key, value); });
}

Task<Status> save_settings_together(std::string data_dir, std::vector<SettingValue> values) {
  co_return co_await with_write(std::move(data_dir), [&](Db& db) -> Status {
    // Stops at the first failed put and returns its error from the write job, unlike
    // save_settings_each. A key listed twice ends with its later value.
    for (const auto& [key, value] : values) CV_TRY_STATUS(put_setting(db, key, value));
    return {};
  });
}

Task<Status> save_settings_each(std::string data_dir, std::vector<SettingValue> values) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Status {
    Status first;
    for (const auto& [key, value] : values) {
      Status put = put_setting(db, key, value);
      // Keeps only the first error and carries on: if the second of three puts fails, the third is
      // still tried and the second's error is returned.
      if (!put.ok() && first.ok()) first = std::move(put);
    }
    return first;
  });
}

Result<bool> replace_settings_if(const std::string& data_dir, std::string_view key,
                                 std::string_view expected, const std::vector<SettingValue>& values) {
  Db db = CV_TRY(open_database(data_dir));
  // IMMEDIATE: the value read is still the value when the writes land.
  Transaction tx = CV_TRY(Transaction::begin(db));
  std::optional<std::string> current = CV_TRY(get_setting(db, key));
  // An absent key never equals `expected`, not even an empty one. Only `key` is compared, so
  // `values` must change it if a repeated call with the same `expected` is to return false.
  if (current != expected) return false;
  for (const auto& [k, value] : values) CV_TRY_STATUS(put_setting(db, k, value));
  // Leaving before this point commits nothing, so a failed put also discards the puts before it.
  CV_TRY_STATUS(tx.commit());
  return true;
}

}  // namespace cv
