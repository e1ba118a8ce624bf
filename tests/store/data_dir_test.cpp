// The data directory, key files and schema, in process: the checks, the modes, the
// crash-safe key creation and the schema's constraints.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "serve.h"
#include "store/data_dir.h"
#include "store/database.h"
#include "store/settings.h"
#include "support/service_fixture.h"

namespace cv::test {
namespace {

// The stream is a temporary, so the text is flushed and the file closed before the helper returns
// and the code under test reads it. A failed open goes unreported, so the parent directory has to
// exist first.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Sets an environment variable for the scope of the object.
class ScopedEnv {
 public:
  // A null `value` removes the variable, while "" sets it to empty text; the cases below depend on
  // the two being different states.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string because the pointer from getenv may no longer hold the old text once
    // setenv or unsetenv has run.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // A variable that was unset before is removed again rather than left behind as empty text.
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  // Empty optional: the variable was not set when the object was made.
  std::optional<std::string> old_;
};

// The rows fix the precedence: CORVANTIS_LOCAL_DATA, then XDG_DATA_HOME, then HOME with
// .local/share. A CORVANTIS_LOCAL_DATA that is set but empty or relative is an error and does not
// fall through, whereas a relative XDG_DATA_HOME is ignored in favour of HOME.
TEST(DefaultDataDir, FromEnvironment) {
  struct Case {
    const char* local_data;
    const char* xdg;
    const char* home;
    std::string want;  // "" : error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/srv/corvantis", nullptr, "/home/pat", "/srv/corvantis", ""},
      {"/srv/x/../y", nullptr, "/home/pat", "/srv/x/../y", ""},  // used unchanged
      {"", nullptr, "/home/pat", "", "The data directory must be absolute"},
      {"data", nullptr, "/home/pat", "", "The data directory must be absolute"},
      {nullptr, nullptr, "/home/pat", "/home/pat/.local/share/corvantis-local", ""},
      {nullptr, "/xdg", "/home/pat", "/xdg/corvantis-local", ""},
      {nullptr, "relative", "/home/pat", "/home/pat/.local/share/corvantis-local", ""},
  };
  for (const auto& c : cases) {
    // All three variables are pinned so the developer's own environment cannot decide a row. The
    // objects die at the end of each iteration, and also when a failed ASSERT returns early, so no
    // row sees another's values.
    ScopedEnv a("CORVANTIS_LOCAL_DATA", c.local_data);
    ScopedEnv b("XDG_DATA_HOME", c.xdg);
    ScopedEnv h("HOME", c.home);
    auto r = default_data_dir();
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Without a marker, a directory that has content is accepted only when both the store and a
// regular instance.key are there; either a lone store or a key that is a directory leaves it
// foreign. Even one hidden file counts as content.
TEST(PrepareDataDir, AcceptsRefusesAndMarks) {
  struct Case {
    std::string name;
    // Receives the full path of the data directory and must create that directory itself, as
    // nothing but its parents exists beforehand.
    std::function<void(const std::string&)> make;
    std::string error;  // "" : accepted
  };
  const std::vector<Case> cases = {
      {"missing with parents", [](const std::string&) {}, ""},
      {"empty existing", [](const std::string& d) { mkdir(d.c_str(), 0755); }, ""},
      {"only a hidden file",
       [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         write(d + "/.hidden", "x");
       },
       kForeignDirMessage},
      {"store and instance key without marker",
       [](const std::string& d) {
         mkdir(d.c_str(), 0755);
         write(d + "/local.sqlite3", "");
         write(d + "/instance.key", std::string(64, 'a'));
         write(d + "/other", "");
       },
       ""},
      {"store only",
       [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         write(d + "/local.sqlite3", "");
       },
       kForeignDirMessage},
      {"instance key is a directory",
       [](const std::string& d) {
         mkdir(d.c_str(), 0700);
         write(d + "/local.sqlite3", "");
         mkdir((d + "/instance.key").c_str(), 0700);
       },
       kForeignDirMessage},
      {"marker makes any content ours",
       [](const std::string& d) {
         mkdir(d.c_str(), 0750);
         write(d + "/.corvantis-local-dir", "anything");
         write(d + "/whatever", "x");
       },
       ""},
      {"symbolic link to a directory",
       [](const std::string& d) {
         mkdir((d + "-real").c_str(), 0700);
         symlink((d + "-real").c_str(), d.c_str());
       },
       kNotPrivateDirMessage},
      {"a regular file",
       [](const std::string& d) {
         std::string parent = d.substr(0, d.rfind('/'));
         // The loop has already made a/b, so this mkdir fails with EEXIST and its ignored result
         // changes nothing.
         mkdir(parent.c_str(), 0700);
         write(d, "x");
       },
       ""},  // checked below: the system's error
  };
  for (const auto& c : cases) {
    TempDir base;
    std::string dir = base.file("a/b/data");
    // mkdir makes one level at a time, so both parents are needed before `make` runs. The "missing
    // with parents" row skips this, leaving prepare_data_dir to create a, b and data by itself.
    if (c.name != "missing with parents") {
      mkdir(base.file("a").c_str(), 0700);
      mkdir(base.file("a/b").c_str(), 0700);
    }
    c.make(dir);
    Status st = prepare_data_dir(dir);
    // Has to come before the check of `c.error`: this row's error is empty, so it would otherwise
    // be taken for an accepted directory.
    if (c.name == "a regular file") {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), "File exists (os error 17)");
      continue;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    // Some rows start at 0755 or 0750, so this also proves that an existing directory is
    // tightened, not just that a new one is made private.
    EXPECT_EQ(file_mode(dir), 0700) << c.name;
    struct stat mst;
    ASSERT_EQ(stat((dir + "/.corvantis-local-dir").c_str(), &mst), 0) << c.name;
    if (c.name == "marker makes any content ours") {
      EXPECT_EQ(read_file(dir + "/.corvantis-local-dir"), "anything") << "never rewritten";
    } else {
      EXPECT_EQ(read_file(dir + "/.corvantis-local-dir"), "Corvantis Local\n") << c.name;
      EXPECT_EQ(mst.st_mode & 0777, 0600u) << c.name;
    }
    // Parents that had to be created get the private mode too, not only the last directory.
    if (c.name == "missing with parents") { EXPECT_EQ(file_mode(base.file("a")), 0700); }
    // Preparing again changes nothing and succeeds.
    EXPECT_TRUE(prepare_data_dir(dir).ok()) << c.name;
  }
}

TEST(PrepareDataDir, ForeignOwnerIsRefused) {
  // chown to another user needs root; without it the test fails visibly instead of being skipped.
  if (geteuid() != 0) GTEST_FAIL() << "needs root to give the directory away";
  TempDir base;
  std::string dir = base.file("data");
  mkdir(dir.c_str(), 0700);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  Status st = prepare_data_dir(dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), kNotPrivateDirMessage);
  // -1 is no permission value: the refusal must leave no marker in someone else's directory.
  EXPECT_EQ(file_mode(dir + "/.corvantis-local-dir"), -1);
}

TEST(KeyFiles, CreateLoadAndRefuse) {
  TempDir dir;
  auto created = load_or_create_key_file(dir.path(), "instance.key");
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->size(), 64u);
  EXPECT_EQ(*created, read_file(dir.file("instance.key")));
  EXPECT_EQ(file_mode(dir.file("instance.key")), 0600);
  auto again = load_or_create_key_file(dir.path(), "instance.key");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *created) << "never rewritten";

  struct Case {
    std::string name;
    std::string content;
    bool ok;
  };
  // A valid key is exactly 64 hex digits in either case. "line feed" has 65 bytes and shows that
  // nothing is trimmed; "not hex" (63 + 1) and "not text" (62 + 2) have the right length, so only
  // a check of the characters can refuse them.
  const std::vector<Case> cases = {
      {"upper case", std::string(32, 'A') + std::string(32, 'f'), true},
      {"line feed", std::string(64, 'a') + "\n", false},
      {"short", std::string(63, 'a'), false},
      {"empty", "", false},
      {"not hex", std::string(63, 'a') + "g", false},
      {"long", std::string(128, 'a'), false},
      {"not text", std::string(62, 'a') + "\xff\xfe", false},
  };
  for (const auto& c : cases) {
    // The row's name doubles as the file name, so names must be unique and free of slashes.
    write(dir.file(c.name), c.content);
    auto r = load_or_create_key_file(dir.path(), c.name);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) { EXPECT_EQ(*r, c.content) << "returned unchanged"; }
    else { EXPECT_EQ(r.error().message(), kInvalidKeyMessage) << c.name; }
    EXPECT_EQ(read_file(dir.file(c.name)), c.content) << "an invalid key is never replaced";
  }
}

TEST(KeyFiles, NameTakenMeanwhileFailsAndLeavesNothingBehind) {
  TempDir dir;
  // A dangling link has no status, yet its name is taken: the final link(2) must
  // fail as a create-new would, and the temporary file must go.
  ASSERT_EQ(symlink("/nonexistent/target", dir.file("edge.key").c_str()), 0);
  auto r = load_or_create_key_file(dir.path(), "edge.key");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "File exists (os error 17)");
  DIR* d = opendir(dir.path().c_str());
  ASSERT_TRUE(d);
  int entries = 0;
  // readdir also returns hidden names, so a leftover temporary file is counted whatever it is
  // called. The dangling link counts as one entry because listing does not follow it.
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++entries;
  }
  closedir(d);
  EXPECT_EQ(entries, 1) << "only the link itself";
}

TEST(KeyFiles, WriteNewPrivateFileNeverOverwrites) {
  TempDir dir;
  ASSERT_TRUE(write_new_private_file(dir.file("f"), "one").ok());
  EXPECT_EQ(file_mode(dir.file("f")), 0600);
  // Different text on the second call makes an overwrite visible in the final read.
  Status st = write_new_private_file(dir.file("f"), "two");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "File exists (os error 17)");
  EXPECT_EQ(read_file(dir.file("f")), "one");
}

// Each test gets a freshly prepared directory with the schema applied. `db_` stays open
// throughout, so functions given `path_` run beside a live connection.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(prepare_data_dir(dir_.file("d")).ok());
    path_ = dir_.file("d");
    ASSERT_TRUE(init_database(path_).ok());
    auto db = open_database(path_);
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
  }
  Status exec(const std::string& sql) { return db_.exec(sql); }
  // The table name is pasted into the SQL, so pass literals only. A bare count(*) yields one row
  // even for an empty table, which is why the column is read without checking that a row came.
  int64_t count(const std::string& table) {
    auto st = db_.prepare("SELECT count(*) FROM " + table);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->step().ok());
    return st->integer(0);
  }
  // Members are destroyed in reverse order, so `db_` goes before the directory that holds its
  // file; keep this order.
  TempDir dir_;
  std::string path_;
  Db db_;
};

TEST_F(SchemaTest, ConstraintsHold) {
  ASSERT_TRUE(exec("INSERT INTO users VALUES('u1','Pat','h','owner')").ok());
  struct Case {
    std::string name;
    std::string sql;
    std::string error_part;  // "" : succeeds
  };
  // Order matters, as later rows use what earlier ones stored: "member" adds u5, project p belongs
  // to u5, and the port, backup and first proxy rule refer to p. That project is what makes the
  // final delete of u5 fail.
  const std::vector<Case> cases = {
      {"second owner", "INSERT INTO users VALUES('u2','Sam','h','owner')", "UNIQUE constraint failed: users.role"},
      {"name case collision", "INSERT INTO users VALUES('u3','pAT','h','member')", "UNIQUE constraint failed: users.name"},
      {"bad role", "INSERT INTO users VALUES('u4','Kim','h','admin')", "CHECK constraint failed"},
      {"member", "INSERT INTO users VALUES('u5','Kim','h','member')", ""},
      {"session of nobody", "INSERT INTO sessions VALUES('s','nobody',1)", "FOREIGN KEY constraint failed"},
      {"project", "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) VALUES('p','u5','n','x',x'00','r',1,1,'creating')", ""},
      {"port", "INSERT INTO ports VALUES(32000,'p',80,'tcp',1)", ""},
      {"backup", "INSERT INTO backups VALUES('b','p',1,NULL)", ""},
      {"proxy rule", "INSERT INTO proxy_rules VALUES(0,'p',80,'tcp')", ""},
      {"local proxy rule", "INSERT INTO proxy_rules VALUES(1,NULL,8080,'tcp')", ""},
      {"user with projects", "DELETE FROM users WHERE id='u5'", "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    Status st = exec(c.sql);
    if (c.error_part.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      // Only a part is compared because SQLite appends details, such as the failing expression of
      // a CHECK.
      EXPECT_NE(st.error().message().find(c.error_part), std::string::npos) << c.name << ": " << st.error().message();
    }
  }
  // The insert of p did not name the error column, so this reads its default.
  auto st = db_.prepare("SELECT error FROM projects WHERE id='p'");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "") << "error defaults to empty text";
  // One delete must take the port, the backup and proxy rule 0 with it. Rule 1 has a NULL project
  // and therefore belongs to none.
  ASSERT_TRUE(exec("DELETE FROM projects WHERE id='p'").ok());
  EXPECT_EQ(count("ports"), 0);
  EXPECT_EQ(count("backups"), 0);
  EXPECT_EQ(count("proxy_rules"), 1) << "only the local service rule stays";
}

TEST_F(SchemaTest, ReapplyingChangesNothingButExpiredRows) {
  // The 'old' session expires at the very second of its insert, so a row whose expiry equals the
  // current time must already count as expired. One of two sessions and one of two invites should
  // remain.
  ASSERT_TRUE(exec("INSERT INTO users VALUES('u1','Pat','h','owner');"
                   "INSERT INTO sessions VALUES('old','u1',unixepoch());"
                   "INSERT INTO sessions VALUES('new','u1',unixepoch()+100);"
                   "INSERT INTO invites VALUES('i-old',unixepoch()-1);"
                   "INSERT INTO invites VALUES('i-new',unixepoch()+100);"
                   "INSERT INTO settings VALUES('runtime','ready');").ok());
  ASSERT_TRUE(init_database(path_).ok());
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("sessions"), 1);
  EXPECT_EQ(count("invites"), 1);
  EXPECT_EQ(count("settings"), 1);
  auto st = db_.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "wal");
}

// Connections are opened per operation on many pool threads at once; SQLite's
// allocation statistics would make every allocation of all of them take one
// process-wide lock. They must be off from the first connection on, which shows
// as no allocation ever being counted.
TEST_F(SchemaTest, AllocationStatisticsAreOff) {
  for (int i = 0; i < 3; ++i) {
    auto db = open_database(path_);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("INSERT INTO settings VALUES('k" + std::to_string(i) + "','v')").ok());
  }
  EXPECT_EQ(count("settings"), 3);
  // `db_` is still open and holds memory, so zero here means allocations are not counted, not that
  // there are none.
  EXPECT_EQ(sqlite3_memory_used(), 0);
  // The peak would also reveal allocations counted earlier and freed since; the argument 0 reads
  // it without resetting it.
  EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}

TEST_F(SchemaTest, SettingsAccessors) {
  auto missing = get_setting(path_, "never");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value()) << "not set is not an empty text";
  ASSERT_TRUE(put_setting(db_, "k", "").ok());
  EXPECT_EQ(get_setting(path_, "k").value(), std::optional<std::string>(""));
  // A second put on the same key replaces the value instead of failing as a duplicate.
  ASSERT_TRUE(put_setting(db_, "k", "v2").ok());
  EXPECT_EQ(get_setting(path_, "k").value(), std::optional<std::string>("v2"));
}

TEST_F(SchemaTest, RuntimeHandOverIsOneTransaction) {
  ASSERT_TRUE(put_setting(db_, "runtime", "ready").ok());
  // A store that refuses the second write: the first must not stay behind.
  ASSERT_TRUE(exec("CREATE TRIGGER no_step BEFORE INSERT ON settings WHEN NEW.key='step' "
                   "BEGIN SELECT RAISE(ABORT,'step refused'); END;").ok());
  auto r = hand_over_runtime(path_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "step refused");
  EXPECT_EQ(get_setting(path_, "runtime").value(), std::optional<std::string>("ready"));
  EXPECT_FALSE(get_setting(path_, "step").value().has_value());
  ASSERT_TRUE(exec("DROP TRIGGER no_step").ok());
  auto ok = hand_over_runtime(path_);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(*ok);
  EXPECT_EQ(get_setting(path_, "runtime").value(), std::optional<std::string>("installing"));
  EXPECT_EQ(get_setting(path_, "step").value(), std::optional<std::string>("Starting the workload engine"));
  // The runtime is now "installing", so the call succeeds with false: having nothing to hand over
  // is a normal result, not an error.
  auto second = hand_over_runtime(path_);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second) << "only a ready runtime is handed over";
}

}  // namespace
}  // namespace cv::test
