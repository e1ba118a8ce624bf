// The project tables' shared operations on a real store: the host port pool and its
// bind probe, the budget sums, backup accounting, the access rule (a store job) and
// the row readers. The program runs in its own network namespace, so the probe sees only
// the sockets these tests hold.
#include "store/projects.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api_error.h"
#include "common/crypto.h"
#include "support/await_task.h"
#include "support/private_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

// Registered during static initialisation, so the network is set up before the first test runs.
// googletest takes ownership of the object, and the variable exists only to make the call happen.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

class ProjectStoreTest : public ::testing::Test {
 protected:
  // The schema must exist before the users are inserted, and `db` is opened last for the tests'
  // own statements.
  void SetUp() override {
    ASSERT_TRUE(init_database(dir.path()));
    owner = test::insert_user(dir.path(), "owner", true);
    member = test::insert_user(dir.path(), "member", false);
    db = open_database(dir.path()).value();
  }

  // Inserts a running project with the given budget figures and returns its new id. Each listed
  // host port gets its own internal port, counted up from 80: {32000, 32005} become 80 and 81.
  std::string add_project(const std::string& user, int64_t memory, int64_t storage,
                          const std::vector<int64_t>& ports = {}, const std::string& root = "/srv") {
    std::string id = uuid_v4();
    Statement st = db.prepare(
                         "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) "
                         "VALUES(?,?,'p','static-site',x'00',?,?,?,'running')")
                       .value();
    st.bind(1, id).bind(2, user).bind(3, root).bind(4, memory).bind(5, storage);
    EXPECT_TRUE(st.run());
    int64_t internal = 80;
    for (int64_t port : ports) {
      Statement p = db.prepare("INSERT INTO ports VALUES(?,?,?,'tcp',0)").value();
      p.bind(1, port).bind(2, id).bind(3, internal++);
      EXPECT_TRUE(p.run());
    }
    return id;
  }

  // A missing size is stored as NULL, which marks a backup that has not finished.
  void add_backup(const std::string& project, std::optional<int64_t> size) {
    Statement st = db.prepare("INSERT INTO backups VALUES(?,?,1700000000,?)").value();
    // The creation time is a literal in the SQL, so the size is the third parameter although it is
    // the fourth column.
    st.bind(1, uuid_v4()).bind(2, project);
    if (size) st.bind(3, *size);
    else st.bind_null(3);
    EXPECT_TRUE(st.run());
  }

  // Declared before `rt` and `db`, so the connection and the runtime are gone before the directory
  // object is destroyed.
  test::TempDir dir;
  Runtime rt{2, 2};
  std::string owner, member;
  Db db;
};

TEST_F(ProjectStoreTest, FreePortsAreThePoolLessStoredPorts) {
  // The list holds the ports still free, in ascending order, not the taken ones. With no project
  // stored it is the whole pool, 32000 to 32999.
  auto all = used_ports(db);
  ASSERT_TRUE(all) << all.error().joined();
  ASSERT_EQ(all->size(), 1000u);
  EXPECT_EQ(all->front(), 32000);
  EXPECT_EQ(all->back(), 32999);

  add_project(owner, 64, 1, {32000, 32005});
  auto some = used_ports(db).value();
  ASSERT_EQ(some.size(), 998u);
  // 32000 and 32005 are missing and the order is kept, so the fifth entry is already 32004+2 =
  // 32006.
  EXPECT_EQ(std::vector<uint16_t>(some.begin(), some.begin() + 5),
            (std::vector<uint16_t>{32001, 32002, 32003, 32004, 32006}));

  // Ports outside the pool never count; the last pool port is included.
  auto free = collect_free_ports({31999, 32999, 33000});
  // Of the three ports passed in, only 32999 lies in the pool, so 1000-1 = 999 remain and the last
  // one is 32998.
  ASSERT_EQ(free.size(), 999u);
  EXPECT_EQ(free.back(), 32998);
}

// A socket held by "another program" on 127.0.0.1:port.
struct Held {
  // A failure is recorded in `ok` instead of being asserted here, and the test checks it before
  // relying on the port being held. listen is called only when asked for, since a UDP socket
  // cannot listen.
  Held(int type, uint16_t port, bool listen_too) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    // Address reuse on the holder's side must not fool the probe either.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listen_too || ::listen(fd, 4) == 0);
  }
  // Closing the socket releases the port, which the test relies on when it probes again after the
  // scope.
  ~Held() { ::close(fd); }
  int fd = -1;
  bool ok = false;
};

// Each case probes the port free, held and released, in that order. The first probe shows that a
// later "not free" comes from the held socket and not from something else.
TEST(PortProbe, PortsHeldForTcpOrUdpAreNotFree) {
  struct Case {
    const char* name;
    int type;
    bool listen;
  };
  const std::vector<Case> cases = {
      {"tcp listener", SOCK_STREAM, true},
      {"tcp bound, not listening", SOCK_STREAM, false},
      {"udp bound", SOCK_DGRAM, false},
  };
  uint16_t port = 32100;
  for (const auto& c : cases) {
    ASSERT_TRUE(port_is_free(port)) << c.name;
    {
      Held held(c.type, port, c.listen);
      ASSERT_TRUE(held.ok) << c.name;
      EXPECT_FALSE(port_is_free(port)) << c.name;
    }
    EXPECT_TRUE(port_is_free(port)) << c.name << ": free again once released";
    // The probe itself leaves nothing bound behind.
    EXPECT_TRUE(port_is_free(port)) << c.name;
    // Every case uses its own port, 32100 to 32102, so a leftover from one cannot change the next.
    ++port;
  }
}

TEST_F(ProjectStoreTest, BudgetCountsEveryProjectWithTwoSpareGigabytes) {
  auto empty = sum_project_budget(db);
  ASSERT_TRUE(empty) << empty.error().joined();
  EXPECT_EQ(empty->memory, 0u);
  EXPECT_EQ(empty->storage, 0u);

  add_project(owner, 256, 10);
  std::string stopped = add_project(member, 512, 5);
  // A stopped project still reserves its budget, so it must be part of both sums.
  ASSERT_TRUE(db.exec("UPDATE projects SET status='stopped' WHERE id='" + stopped + "'"));
  auto two = sum_project_budget(db).value();
  // Memory is 256+512 = 768. Storage adds the two spare gigabytes for each project: (10+2)+(5+2) =
  // 19.
  EXPECT_EQ(two.memory, 768u);
  EXPECT_EQ(two.storage, 19u);

  // Beyond 32 bits is a store error, not a wrapped figure.
  add_project(owner, 4294967295LL, 1);
  EXPECT_FALSE(sum_project_budget(db));
}

TEST_F(ProjectStoreTest, BackupAccountingSeesOnlyFinishedBackupsOfThatProject) {
  std::string a = add_project(owner, 64, 3);
  std::string b = add_project(owner, 64, 1);
  add_backup(a, 1000);
  add_backup(a, std::nullopt);
  add_backup(b, 7);

  // add_backup does not return its random ids, so they are read back and told apart by project and
  // by the NULL size.
  Statement ids = db.prepare("SELECT id,project,size FROM backups").value();
  std::string finished_a, unfinished_a, finished_b;
  while (ids.step().value()) {
    if (ids.text(1) == b) finished_b = ids.text(0);
    else if (ids.is_null(2)) unfinished_a = ids.text(0);
    else finished_a = ids.text(0);
  }
  EXPECT_TRUE(backup_exists(db, finished_a, a).value());
  EXPECT_FALSE(backup_exists(db, unfinished_a, a).value());
  EXPECT_FALSE(backup_exists(db, finished_b, a).value()) << "another project's backup";
  // Only the finished backup counts: the NULL size adds nothing and the 7 bytes belong to the
  // other project. An unknown project gives 0 here, unlike project_storage_gb, which needs a row.
  EXPECT_EQ(project_backup_bytes(db, a).value(), 1000);
  EXPECT_EQ(project_backup_bytes(db, uuid_v4()).value(), 0);
  EXPECT_EQ(project_storage_gb(db, a).value(), 3);
  EXPECT_FALSE(project_storage_gb(db, uuid_v4())) << "no row is a store error";
}

TEST_F(ProjectStoreTest, AccessRuleHidesOtherMembersProjects) {
  std::string owners = add_project(owner, 64, 1, {}, "/owner/root");
  std::string members = add_project(member, 64, 1, {}, "/member/root");
  std::string other = test::insert_user(dir.path(), "other", false);
  // The last field separates the owner from members; the access rule depends on it as well as on
  // the user id.
  SessionUser as_owner{owner, "owner", true}, as_member{member, "member", false},
      as_other{other, "other", false};
  struct Case {
    const SessionUser* user;
    std::string project;
    std::string root;  // "" : 404
  };
  // The owner reaches every project, a member only their own. A project of someone else and one
  // that does not exist give the same 404 and message, so a member cannot tell which ids are in
  // use. The quoted text is compared as an id and matches nothing.
  const std::vector<Case> cases = {
      {&as_owner, owners, "/owner/root"},   {&as_owner, members, "/member/root"},
      {&as_member, members, "/member/root"}, {&as_member, owners, ""},
      {&as_other, members, ""},             {&as_owner, uuid_v4(), ""},
      {&as_member, "' OR 1=1 --", ""},
  };
  for (const auto& c : cases) {
    auto r = test::await_task(rt, find_project_root(dir.path(), *c.user, c.project));
    if (c.root.empty()) {
      ASSERT_FALSE(r) << c.user->name << " " << c.project;
      ApiError e = api_error_from(r.error());
      EXPECT_EQ(e.status, 404);
      EXPECT_EQ(e.message, kNotFoundMessage);
    } else {
      ASSERT_TRUE(r) << r.error().joined();
      EXPECT_EQ(*r, c.root);
    }
  }
  // A store failure is 400 with the store's own text.
  ASSERT_TRUE(db.exec("DROP TABLE ports; DROP TABLE backups; DROP TABLE proxy_rules; DROP TABLE projects"));
  auto broken = test::await_task(rt, find_project_root(dir.path(), as_owner, owners));
  ASSERT_FALSE(broken);
  EXPECT_EQ(api_error_from(broken.error()).status, 400);
  EXPECT_EQ(broken.error().message(), "no such table: projects");
}

// Steps to the first row and hands it to the reader while the statement is still alive. The SQL
// can be a plain list of constants, so any column type can be tried without the schema's
// constraints.
Result<Json> read_one(Db& db, const std::string& sql, Result<Json> (*reader)(const Statement&)) {
  Statement st = CV_TRY(db.prepare(sql));
  if (!CV_TRY(st.step())) return Error("no row");
  return reader(st);
}

TEST_F(ProjectStoreTest, RowReadersWriteTheViewsAndRefuseOtherTypes) {
  struct Case {
    std::string sql;
    Result<Json> (*reader)(const Statement&);
    std::string view;  // "" : the reader must fail
  };
  // The readers take columns by position, and the views list their keys in alphabetical order. A
  // NULL error is refused although empty text is allowed, as are a fractional memory of 256.5,
  // ports outside 0 to 65535 (65536 and -1), and the NULL size of an unfinished backup.
  const std::vector<Case> cases = {
      {"SELECT 'i','n','static-site','error','boom',256,3", project_row_json,
       R"({"error":"boom","id":"i","memory":256,"name":"n","preset":"static-site","status":"error","storage":3})"},
      {"SELECT 'i','n','p','running',NULL,256,3", project_row_json, ""},
      {"SELECT 'i','n','p','running','',256.5,3", project_row_json, ""},
      {"SELECT 80,32000,'tcp',1", port_row_json, R"({"http":true,"internal":80,"port":32000,"proto":"tcp"})"},
      {"SELECT 19132,32001,'udp',0", port_row_json, R"({"http":false,"internal":19132,"port":32001,"proto":"udp"})"},
      {"SELECT 65536,32001,'udp',0", port_row_json, ""},
      {"SELECT 80,-1,'udp',0", port_row_json, ""},
      {"SELECT 'b',1700000000,4096", backup_row_json, R"({"created":1700000000,"id":"b","size":4096})"},
      {"SELECT 'b',1700000000,NULL", backup_row_json, ""},
  };
  for (const auto& c : cases) {
    auto r = read_one(db, c.sql, c.reader);
    if (c.view.empty()) {
      EXPECT_FALSE(r) << c.sql;
    } else {
      ASSERT_TRUE(r) << c.sql << ": " << r.error().joined();
      EXPECT_EQ(to_compact(*r), c.view) << c.sql;
    }
  }
  // The row has more columns than the result: only the port and the protocol, the first two, are
  // returned.
  Statement st = db.prepare("SELECT 32010,'udp','backup-id','project-id'").value();
  ASSERT_TRUE(st.step().value());
  auto transport = transport_port_row(st);
  ASSERT_TRUE(transport);
  EXPECT_EQ(transport->first, 32010);
  EXPECT_EQ(transport->second, "udp");
  Statement pending = db.prepare("SELECT 'backup-id','project-id'").value();
  ASSERT_TRUE(pending.step().value());
  // The pair keeps the column order, backup id first. Both are strings, so swapping them would
  // still compile.
  EXPECT_EQ(pending_backup_row(pending).value(), std::make_pair(std::string("backup-id"), std::string("project-id")));
}

}  // namespace
}  // namespace cv
