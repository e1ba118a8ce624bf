// The store facade: jobs run on the short-job pool, never on a worker; a write job
// commits only when its function succeeds; and a worker that opens the store directly
// is stopped by the worker check.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/runtime.h"
#include "store/database.h"
#include "store/settings.h"
#include "store/jobs.h"
#include "support/await_task.h"

namespace cv {
namespace {

// Each test gets a fresh store directory and its own runtime. The test body runs outside the
// runtime's workers, so it may open the store directly.
class StoreJobs : public ::testing::Test {
 protected:
  StoreJobs() : runtime_(2, 2) {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/corvantis-store-XXXXXX";
    dir_ = mkdtemp(tmpl);
    Status schema = init_database(dir_);
    // The ASSERT macros return from the function and cannot be used in a constructor, so a schema
    // failure is recorded here and the test still goes on.
    EXPECT_TRUE(schema.ok()) << (schema.ok() ? "" : schema.error().message());
  }
  ~StoreJobs() override {
    // The runtime is stopped before the files are removed, so no job can still be using the store.
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    runtime_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Result<std::optional<std::string>> setting(const std::string& key) {
    return get_setting(dir_, key);
  }

  Runtime runtime_;
  std::string dir_;
};

// The defaults are the opposite of what the test expects, so a job that never ran fails the test
// instead of passing by accident.
struct Threads {
  bool caller_on_worker = false;
  bool job_on_worker = true;
  bool write_on_worker = true;
};

// `dir` is taken by value because a coroutine may outlive its caller's arguments. The jobs write
// to `seen` by reference, which is valid since it lives in the coroutine frame while the coroutine
// waits for them.
Task<Result<Threads>> observe_threads(std::string dir) {
  Threads seen;
  seen.caller_on_worker = on_worker_thread();
  CV_CO_TRY_STATUS(co_await with_db(dir, [&](Db&) -> Status {
    seen.job_on_worker = on_worker_thread();
    return {};
  }));
  CV_CO_TRY_STATUS(co_await with_write(dir, [&](Db& db) -> Status {
    seen.write_on_worker = on_worker_thread();
    return put_setting(db, "step", "seen");
  }));
  co_return seen;
}

TEST_F(StoreJobs, RunOnThePoolAndResumeOnTheWorkers) {
  Result<Threads> seen = test::await_task(runtime_, observe_threads(dir_));
  ASSERT_TRUE(seen.ok()) << seen.error().joined();
  EXPECT_TRUE(seen->caller_on_worker);
  EXPECT_FALSE(seen->job_on_worker);
  EXPECT_FALSE(seen->write_on_worker);
  EXPECT_FALSE(on_worker_thread());
}

Task<Status> write_then(std::string dir, std::string value, bool fail, Begin begin) {
  co_return co_await with_write(
      dir,
      [&](Db& db) -> Status {
        // The value is written before the failure is returned, so that there is something to roll
        // back.
        CV_TRY_STATUS(put_setting(db, "step", value));
        if (fail) return Error("refused after writing");
        return {};
      },
      begin);
}

TEST_F(StoreJobs, WriteCommitsOnlyWhenItsFunctionSucceeds) {
  struct Case {
    const char* value;
    bool fail;
    Begin begin;
    const char* stored_after;
  };
  // The rows share one store, so each expected value carries over: "dropped" fails and leaves
  // "first", then "second" replaces it. Both ways to begin a transaction are tried with success
  // and failure.
  const std::vector<Case> cases = {
      {"first", false, Begin::immediate, "first"},
      {"dropped", true, Begin::immediate, "first"},
      {"second", false, Begin::deferred, "second"},
      {"dropped again", true, Begin::deferred, "second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Status written = test::await_task(runtime_, write_then(dir_, c.value, c.fail, c.begin));
    EXPECT_EQ(written.ok(), !c.fail);
    if (c.fail) {
      EXPECT_EQ(written.error().message(), "refused after writing");
    }
    auto stored = setting("step");
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->value_or(""), c.stored_after);
  }
}

Task<Result<int>> read_from(std::string dir) {
  co_return co_await with_db(dir, [](Db& db) -> Result<int> {
    Statement st = CV_TRY(db.prepare("SELECT 7"));
    CV_TRY(st.step());
    return static_cast<int>(st.integer(0));
  });
}

TEST_F(StoreJobs, CarryValuesAndOpenFailures) {
  Result<int> value = test::await_task(runtime_, read_from(dir_));
  ASSERT_TRUE(value.ok()) << value.error().joined();
  EXPECT_EQ(*value, 7);
  // A store that cannot be opened must arrive as an error in the job's result, by the same route
  // as a value.
  Result<int> missing = test::await_task(runtime_, read_from(dir_ + "/no/such/dir"));
  EXPECT_FALSE(missing.ok());
}

Task<void> open_on_worker(std::string dir) {
  (void)open_database(dir);
  co_return;
}

TEST_F(StoreJobs, OpeningTheStoreOnAWorkerAborts) {
  if (!kWorkerChecks) GTEST_SKIP() << "worker checks are compiled out of this build";
  // The threadsafe style runs the test binary again for the child process instead of only forking,
  // which matters because the fixture's runtime already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(2, 1);
        test::await_task(rt, open_on_worker(dir_));
      },
      "open_database called on a worker thread");
  // Off the workers the same call is fine.
  EXPECT_TRUE(open_database(dir_).ok());
}

}  // namespace
}  // namespace cv
