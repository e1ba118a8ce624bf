// Project files through the agent's HTTP API against a real engine
// (tests/support/engine_fixture.h): the path rules, listing with hidden files and
// directories first, the editor's read limit and binary detection, the body limit
// of writes, folder and file creation, and that a path never becomes script text.
#include "agent/src/files.h"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include "agent/src/containers.h"
#include "agent/src/engine/engine_client.h"
#include "agent_harness.h"
#include "common/crypto.h"
#include "support/engine_fixture.h"

namespace cv::agent {
namespace {

using testing::bearer;
using testing::Reply;
using testing::RunningAgent;
namespace bhttp = boost::beast::http;

// ---- the path rules ----

TEST(FilePaths, RelativePathTable) {
  struct Case {
    std::string path;
    std::optional<std::string> rel;  // nullopt: refused with "invalid path"
  };
  // A path is split into segments at both slash kinds; empty and "." segments vanish, so
  // "./dir//sub/file.txt/" becomes "dir/sub/file.txt". Only a whole ".." segment is refused, which
  // is why "..." passes. Names starting with ".corvantis-" are refused at any depth shown here,
  // while plain ".corvantis" is allowed. The zero-byte case needs the explicit length 3, or the
  // string would end at "a".
  std::vector<Case> cases = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"a.txt", "a.txt"},
      {"/a.txt", "a.txt"},
      {"./dir//sub/file.txt/", "dir/sub/file.txt"},
      {"\\dir\\file.txt", "dir/file.txt"},
      {"dir/./file", "dir/file"},
      {".hidden", ".hidden"},
      {"...", "..."},
      {"..", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {".corvantis-source.json", std::nullopt},
      {"sub/.corvantis-tx/x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {".corvantis", ".corvantis"},
  };
  for (const auto& c : cases) {
    auto rel = safe_rel(c.path);
    // The optional itself decides, not its text: an engaged empty string is a success that means
    // the root.
    if (c.rel) {
      ASSERT_TRUE(rel.ok()) << c.path;
      EXPECT_EQ(*rel, *c.rel) << c.path;
    } else {
      ASSERT_FALSE(rel.ok()) << c.path;
      EXPECT_EQ(rel.error().message(), kInvalidPath);
      EXPECT_EQ(rel.error().code(), 400);
    }
  }
}

TEST(FilePaths, AbsolutePathTable) {
  struct Case {
    std::optional<std::string> root;
    std::string rel;
    std::optional<std::string> abs;
  };
  // No root and an empty root differ: the first falls back to /data, the second is refused like
  // any root without a leading slash. Trailing slashes are dropped before joining, so "///" with
  // "x" gives "/x", and "/" with an empty path gives an empty string.
  std::vector<Case> cases = {
      {std::nullopt, "a.txt", "/data/a.txt"},
      {std::nullopt, "", "/data"},
      {"/usr/share/nginx/html/", "index.html", "/usr/share/nginx/html/index.html"},
      {"///", "x", "/x"},
      {"/", "", ""},
      {"data", "x", std::nullopt},
      {"", "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto abs = absolute_path(c.root, c.rel);
    if (c.abs) {
      ASSERT_TRUE(abs.ok()) << c.root.value_or("<none>");
      EXPECT_EQ(*abs, *c.abs);
    } else {
      ASSERT_FALSE(abs.ok());
      EXPECT_EQ(abs.error().message(), kInvalidRoot);
    }
  }
}

TEST(FileListing, ParsesAndSortsDirectoriesFirst) {
  // Lines end in CRLF or LF, and both must parse. "noise" and "f x bad" are dropped without an
  // error, the latter because its size is not a number. Only the first two spaces separate fields,
  // so the last name keeps its own.
  auto entries = parse_listing("f 12 b.txt\r\nd 0 zdir\r\nnoise\r\nf 3 .env\nd 0 adir\nf x bad\nf 7 name with spaces\n");
  std::vector<std::string> names;
  // Folding kind, name and size into one string lets a single vector comparison check the fields
  // and the order together.
  for (const auto& e : entries) names.push_back(e.name + (e.dir ? "/" : "") + ":" + std::to_string(e.size));
  EXPECT_EQ(names, (std::vector<std::string>{"adir/:0", "zdir/:0", ".env:3", "b.txt:12", "name with spaces:7"}));
}

// An archive holding the given entries (name, type, data).
std::string tar_of(std::vector<std::tuple<std::string, mode_t, std::string>> entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // libarchive hands its output to the callback, which appends it to `out` through the client data
  // pointer, so `out` must stay in place until the archive is closed.
  archive_write_open(a, &out, nullptr,
                     [](archive*, void* d, const void* b, size_t n) -> la_ssize_t {
                       static_cast<std::string*>(d)->append(static_cast<const char*>(b), n);
                       // Returning the full length tells libarchive that the whole block was
                       // taken; a smaller count would mean a partial write.
                       return static_cast<la_ssize_t>(n);
                     },
                     nullptr);
  for (const auto& [name, type, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, 0644);
    if (type == AE_IFLNK) archive_entry_set_symlink(e, data.c_str());
    // The size goes into the header, so it must be set before the header is written. Directories
    // and links carry no data and get 0.
    archive_entry_set_size(e, type == AE_IFREG ? static_cast<la_int64_t>(data.size()) : 0);
    archive_write_header(a, e);
    if (type == AE_IFREG) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing flushes the last blocks and the end marker through the callback; `out` is a complete
  // archive only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST(FileArchive, FirstEntryMustBeTheRequestedRegularFile) {
  struct Case {
    const char* what;
    std::string archive;
    std::string name;
    int status;  // 0: read
    std::string content;
    bool binary;
  };
  // One byte past the limit, paired with the case of exactly kEditorLimit bytes, fixes the limit
  // as inclusive.
  std::string big(kEditorLimit + 1, 'x');
  // Binary content is a successful read with the flag set and the text left empty, not an error.
  // For "dir" the first entry decides, so the regular file after it does not rescue the request.
  // An archive without entries reads as an empty text file.
  std::vector<Case> cases = {
      {"text", tar_of({{"a.txt", AE_IFREG, "héllo\n"}}), "a.txt", 0, "héllo\n", false},
      {"empty file", tar_of({{"a.txt", AE_IFREG, ""}}), "a.txt", 0, "", false},
      {"exactly the limit", tar_of({{"a", AE_IFREG, std::string(kEditorLimit, 'y')}}), "a", 0,
       std::string(kEditorLimit, 'y'), false},
      {"zero byte", tar_of({{"a.bin", AE_IFREG, std::string("ab\0cd", 5)}}), "a.bin", 0, "", true},
      {"invalid UTF-8", tar_of({{"latin1.txt", AE_IFREG, "caf\xe9\n"}}), "latin1.txt", 0, "", true},
      {"over the limit", tar_of({{"big", AE_IFREG, big}}), "big", 413, "", false},
      {"a directory", tar_of({{"dir/", AE_IFDIR, ""}, {"dir/a.txt", AE_IFREG, "x"}}), "dir", 400, "", false},
      {"a symlink", tar_of({{"link", AE_IFLNK, "/etc/passwd"}}), "link", 400, "", false},
      {"another name", tar_of({{"other.txt", AE_IFREG, "x"}}), "a.txt", 400, "", false},
      {"no entries", tar_of({}), "a.txt", 0, "", false},
  };
  for (const auto& c : cases) {
    auto read = file_from_archive(c.archive, c.name);
    if (c.status == 0) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().message();
      EXPECT_EQ(read->content, c.content) << c.what;
      EXPECT_EQ(read->binary, c.binary) << c.what;
    } else {
      ASSERT_FALSE(read.ok()) << c.what;
      EXPECT_EQ(read.error().code(), c.status) << c.what;
      EXPECT_EQ(read.error().message(), c.status == 413 ? kFileTooLarge : kNotAFile) << c.what;
    }
  }
  // A cut archive still answers from its header.
  std::string cut = tar_of({{"big", AE_IFREG, std::string(3 * kEditorLimit, 'z')}}).substr(0, 4096);
  // The header announces three times the limit, but only the first 4096 bytes of the archive
  // remain. The answer must therefore be 413 from the announced size, not a complaint about
  // truncated data.
  auto read = file_from_archive(cut, "big");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().code(), 413);
}

TEST(FileArchive, SingleFileArchiveRoundTrip) {
  // The packer and the reader must agree on the entry name and type, since the reader refuses a
  // first entry that does not match.
  auto tar = single_file_archive("notes.txt", "line 1\nline 2\n");
  ASSERT_TRUE(tar.ok());
  auto read = file_from_archive(*tar, "notes.txt");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->content, "line 1\nline 2\n");
}

// ---- through the agent against the engine ----

class FilesApiTest : public ::testing::Test {
 protected:
  // Builds one engine client, agent and project for the whole suite. Each object is constructed
  // from the one before it, so the order matters. A failed assertion only returns from this
  // function, leaving later pointers null for SetUp and the teardown to cope with.
  static void SetUpTestSuite() {
    auto fixture = test::EngineFixture::get();
    ASSERT_TRUE(fixture.ok()) << fixture.error().joined();
    fx_ = *fixture;
    engine_ = new engine::EngineClient(fx_->socket_path());
    files_ = new ProjectFiles(*engine_);
    agent_ = new RunningAgent(testing::test_config(), file_routes(*files_));
    ASSERT_TRUE(agent_->listening());
    // A fresh id gives the container and the volume names of their own, so runs do not collide on
    // the engine.
    id_ = uuid_v4();
    // A stopped project container with its volume at /data, as deployment makes it.
    ASSERT_TRUE(fx_->docker({"volume", "create", volume_name(id_)}).ok());
    // The container is created but not started, so the file routes have to work on a project that
    // is not running.
    auto created = fx_->docker({"create", "--name", container_name(id_), "--mount",
                                "type=volume,src=" + volume_name(id_) + ",dst=/data", kBusyboxImage,
                                "sleep", "1000"});
    ASSERT_TRUE(created.ok()) << created.error().joined();
  }
  static void TearDownTestSuite() {
    // The container goes first because the engine refuses to remove a volume that a container
    // still uses. Results are ignored, since set-up may have stopped before either existed.
    if (fx_) {
      (void)fx_->docker_raw({"rm", "-f", container_name(id_)});
      (void)fx_->docker_raw({"volume", "rm", "-f", volume_name(id_)});
    }
    // Reverse order of construction: the agent's routes use the ProjectFiles object, which in turn
    // uses the engine client. Deleting a null pointer does nothing.
    delete agent_;
    delete files_;
    delete engine_;
  }
  void SetUp() override {
    if (!fx_ || !agent_ || !agent_->listening()) GTEST_SKIP() << "set-up failed";
  }

  // Escaping keeps slashes, spaces, quotes and non-ASCII bytes inside one query value, so the
  // route sees exactly the path under test.
  static std::string q(const std::string& text) { return engine::query_escape(text); }
  static Reply get(const std::string& route, const std::string& query) {
    return agent_->call(bhttp::verb::get, "/projects/" + id_ + "/files/" + route + "?" + query, bearer());
  }
  static Reply post(const std::string& route, const std::string& query, const std::string& body = {},
                    const std::string& type = "application/json") {
    auto headers = bearer();
    headers["Content-Type"] = type;
    return agent_->call(bhttp::verb::post, "/projects/" + id_ + "/files/" + route + "?" + query, headers,
                        body);
  }
  static Reply write(const std::string& path, const std::string& body) {
    // The root is passed explicitly here, while most reads leave it out, so both forms are
    // exercised against the same files.
    return post("content", "root=%2Fdata&path=" + q(path), body, "text/plain");
  }
  // The status answered to a write whose header announces `length` bytes; the server
  // may answer before the body is sent, so only the header goes out.
  static unsigned announced_body_status(const std::string& path, size_t length) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    // These Boost calls take no error code and throw on failure, so a refused or dropped
    // connection fails the test instead of returning a status.
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), agent_->port()});
    std::string head = "POST /projects/" + id_ + "/files/content?path=" + q(path) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + testing::kTestToken +
                       "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head));
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(socket, buffer, res);
    return res.result_int();
  }
  // A body that is not valid JSON becomes a null value, so a later at() throws and fails the test.
  static Json json(const Reply& r) { return parse_json_strict(r.body).value_or(Json()); }
  static std::string error(const Reply& r) {
    Json j = json(r);
    // Falls back to the raw body, so a failed comparison prints what the server really sent.
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : r.body;
  }
  static size_t helper_count() {
    // One id is printed per line, stopped containers included. The project's own container uses
    // this image too, so the count only means something when compared with an earlier one.
    auto out = fx_->docker({"ps", "-aq", "--filter", "ancestor=" + std::string(kBusyboxImage)});
    size_t n = 0;
    for (char c : out.ok() ? out->out : "") n += c == '\n';
    return n;
  }

  // Static because the suite's set-up is static. The tests share one volume, so they keep to
  // different directories and must not rely on each other's files.
  static inline test::EngineFixture* fx_ = nullptr;
  static inline engine::EngineClient* engine_ = nullptr;
  static inline ProjectFiles* files_ = nullptr;
  static inline RunningAgent* agent_ = nullptr;
  static inline std::string id_;
};

TEST_F(FilesApiTest, ListShowsDirectoriesFirstThenFilesWithHiddenOnes) {
  // Taken before the first request, so that the final comparison covers every call this test
  // makes.
  size_t helpers = helper_count();
  ASSERT_EQ(post("mkdir", "path=" + q("listing/sub dir")).status, 200);
  ASSERT_EQ(post("mkdir", "path=" + q("listing/adir")).status, 200);
  ASSERT_EQ(write("listing/b.txt", "12345").status, 200);
  ASSERT_EQ(write("listing/.env", "A=1\n").status, 200);
  ASSERT_EQ(post("create", "path=" + q("listing/a file")).status, 200);
  ASSERT_EQ(post("create", "path=" + q("listing/..dots")).status, 200);
  Reply r = get("list", "path=" + q("/listing/"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Comparing the raw body also fixes the key order and the normalised path: "/listing/" is
  // answered as "listing". Directories report size 0, and "A=1" with its newline makes 4.
  EXPECT_EQ(r.body,
            R"({"path":"listing","entries":[{"name":"adir","type":"dir","size":0},)"
            R"({"name":"sub dir","type":"dir","size":0},{"name":".env","type":"file","size":4},)"
            R"({"name":"a file","type":"file","size":0},{"name":"b.txt","type":"file","size":5}]})");
  // The volume root, a path that does not exist, and the same path spelt differently.
  EXPECT_EQ(json(get("list", "")).at("path"), "");
  // A missing directory is listed as empty, not answered with 404.
  EXPECT_EQ(get("list", "path=" + q("no/such/dir")).body, R"({"path":"no/such/dir","entries":[]})");
  // The C++ literal holds one backslash, which counts as a separator; the segments left are
  // "listing" and "adir".
  EXPECT_EQ(json(get("list", "path=" + q(".\\listing//adir/"))).at("path"), "listing/adir");
  EXPECT_EQ(helper_count(), helpers) << "a helper container was left behind";
}

TEST_F(FilesApiTest, RefusedPaths) {
  struct Case {
    std::string method, route, path;
    unsigned status;
    std::string error;
  };
  // An empty path passes the path rules, so each route refuses it with its own message: not a file
  // for content, a missing folder name for mkdir, a missing file name for create. "/", "./" and
  // "//" reduce to the same empty path.
  std::vector<Case> cases = {
      {"GET", "list", "../etc", 400, kInvalidPath},
      {"GET", "content", "a/../../etc/passwd", 400, kInvalidPath},
      {"GET", "content", ".corvantis-source.json", 400, kInvalidPath},
      {"POST", "content", "sub/.corvantis-stage/x", 400, kInvalidPath},
      {"POST", "mkdir", "..", 400, kInvalidPath},
      {"GET", "content", "", 400, kNotAFile},
      {"GET", "content", "/", 400, kNotAFile},
      {"POST", "content", "./", 400, kNotAFile},
      {"POST", "mkdir", "", 400, kFolderNameRequired},
      {"POST", "create", "//", 400, kFileNameRequired},
  };
  for (const auto& c : cases) {
    Reply r = c.method == "GET" ? get(c.route, "path=" + q(c.path)) : post(c.route, "path=" + q(c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.route << " " << c.path;
    EXPECT_EQ(error(r), c.error) << c.method << " " << c.route << " " << c.path;
  }
  // "data" lacks the leading slash, so the root is refused although the path itself is fine.
  Reply badRoot = get("content", "root=data&path=a.txt");
  EXPECT_EQ(badRoot.status, 400);
  EXPECT_EQ(error(badRoot), kInvalidRoot);
}

TEST_F(FilesApiTest, WriteAndReadWithLimitsAndBinaryDetection) {
  // Writing does not make parent directories, so the folder has to exist first.
  ASSERT_EQ(post("mkdir", "path=rw").status, 200);
  ASSERT_EQ(write("rw/notes.txt", "first\n").status, 200);
  EXPECT_EQ(write("rw/notes.txt", "grüße\n").status, 200);  // overwritten
  Reply r = get("content", "root=%2Fdata%2F&path=" + q("./rw//notes.txt"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The size counts bytes, not characters: "ü" and "ß" take two each in UTF-8, so 1+1+2+2+1+1
  // gives 8.
  EXPECT_EQ(r.body, R"({"content":"grüße\n","binary":false,"size":8})");
  // The root defaults to /data.
  EXPECT_EQ(json(get("content", "path=rw/notes.txt")).at("content"), "grüße\n");

  ASSERT_EQ(write("rw/empty", "").status, 200);
  EXPECT_EQ(get("content", "path=rw/empty").body, R"({"content":"","binary":false,"size":0})");

  // The literal is split after \x7f because a hex escape would otherwise swallow the following
  // "E". The length 7 keeps the embedded zero bytes.
  ASSERT_EQ(write("rw/zero.bin", std::string("\x7f" "ELF\0\0\1", 7)).status, 200);
  EXPECT_EQ(get("content", "path=rw/zero.bin").body, R"({"content":"","binary":true,"size":7})");
  ASSERT_EQ(write("rw/latin1.txt", "na\xefve\n").status, 200);
  // The size is still the real one, 6 bytes, even though the content is withheld.
  EXPECT_EQ(get("content", "path=rw/latin1.txt").body, R"({"content":"","binary":true,"size":6})");

  ASSERT_EQ(write("rw/limit.txt", std::string(kEditorLimit, 'a')).status, 200);
  Reply atLimit = get("content", "path=rw/limit.txt");
  EXPECT_EQ(atLimit.status, 200);
  EXPECT_EQ(json(atLimit).at("size"), kEditorLimit);
  // The editor's limit applies to reading only: this write succeeds and the read after it is
  // refused.
  ASSERT_EQ(write("rw/big.txt", std::string(kEditorLimit + 1, 'a')).status, 200);
  Reply big = get("content", "path=rw/big.txt");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(error(big), kFileTooLarge);

  // 5 MiB is the most a write may carry; more gets the server's own 413.
  EXPECT_EQ(write("rw/five.bin", std::string(5 * 1024 * 1024, 'b')).status, 200);
  EXPECT_EQ(announced_body_status("rw/over.bin", 5 * 1024 * 1024 + 1), 413u);
  // The refused write must not leave an empty or partial file behind.
  EXPECT_EQ(get("content", "path=rw/over.bin").status, 404);

  // Not files: a directory, a link, and something missing.
  Reply dir = get("content", "path=rw");
  EXPECT_EQ(dir.status, 400);
  EXPECT_EQ(error(dir), kNotAFile);
  // The link is made by a container that mounts the volume itself. It points at an existing text
  // file, so the refusal shows that the link is not followed.
  ASSERT_TRUE(fx_->docker({"run", "--rm", "--mount", "type=volume,src=" + volume_name(id_) + ",dst=/vol",
                           kBusyboxImage, "ln", "-s", "notes.txt", "/vol/rw/link"})
                  .ok());
  EXPECT_EQ(error(get("content", "path=rw/link")), kNotAFile);
  Reply missing = get("content", "path=rw/nothing.txt");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(error(missing), kFileNotFound);

  // Writing into a directory that does not exist fails with the engine's error.
  Reply noDir = write("no-such-dir/a.txt", "x");
  EXPECT_EQ(noDir.status, 404) << noDir.body;
  // The failed write must not have created the directory either.
  EXPECT_EQ(get("list", "path=no-such-dir").body, R"({"path":"no-such-dir","entries":[]})");
}

// An application in the project may run as another user than root: a save keeps
// what it needs to go on writing its files.
TEST_F(FilesApiTest, SaveKeepsOwnerGroupAndModeAndNewFilesAreOwnedLikeTheirDirectory) {
  // The fixture differs from the defaults on purpose: modes 600 and 664 against 644, and group
  // 1001 on "shared" against the directory's 1000, so a lost attribute shows up. With -e the shell
  // stops at the first failing command.
  ASSERT_TRUE(fx_->docker({"run", "--rm", "--mount", "type=volume,src=" + volume_name(id_) + ",dst=/vol",
                           kBusyboxImage, "sh", "-ec",
                           "mkdir -p /vol/app/keep/inner && chown 1000:1000 /vol/app && "
                           "echo a > /vol/app/private && chown 1000:1000 /vol/app/private && "
                           "chmod 600 /vol/app/private && echo b > /vol/app/shared && "
                           "chown 1000:1001 /vol/app/shared && chmod 664 /vol/app/shared && "
                           "echo c > /vol/app/keep/inner/x"})
                  .ok());
  struct Case {
    std::string path;
    std::string attributes;  // "uid:gid mode" after the save
  };
  const std::vector<Case> cases = {
      {"app/private", "1000:1000 600"},  // existing files keep theirs
      {"app/shared", "1000:1001 664"},
      {"app/new.txt", "1000:1000 644"},  // a new file is owned like its directory
      {"root-new.txt", "0:0 644"},       // the volume root belongs to root
  };
  for (const auto& c : cases) {
    Reply saved = write(c.path, "saved " + c.path + "\n");
    ASSERT_EQ(saved.status, 200) << c.path << ": " << saved.body;
    EXPECT_EQ(json(get("content", "path=" + q(c.path))).at("content"), "saved " + c.path + "\n");
    // Ownership is read by a separate container straight from the volume, so the check does not
    // depend on the agent's own answers.
    auto stat = fx_->docker({"run", "--rm", "--mount", "type=volume,src=" + volume_name(id_) + ",dst=/vol",
                             kBusyboxImage, "stat", "-c", "%u:%g %a", "/vol/" + c.path});
    ASSERT_TRUE(stat.ok()) << stat.error().joined();
    EXPECT_EQ(stat->out, c.attributes + "\n") << c.path;
  }
  // A save never replaces a directory (the engine would remove it with its content).
  Reply overDir = write("app/keep", "x");
  EXPECT_EQ(overDir.status, 400);
  EXPECT_EQ(error(overDir), kNotAFile);
  // The nested file proves that the refusal came before anything in the directory was touched.
  EXPECT_EQ(json(get("content", "path=" + q("app/keep/inner/x"))).at("content"), "c\n");
}

TEST_F(FilesApiTest, CreateKeepsExistingContentAndMkdirMakesParents) {
  // Unlike a content write, create makes the missing parents itself.
  ASSERT_EQ(post("create", "path=" + q("made/deep/new.txt")).status, 200);
  EXPECT_EQ(get("content", "path=" + q("made/deep/new.txt")).body, R"({"content":"","binary":false,"size":0})");
  ASSERT_EQ(write("made/deep/new.txt", "kept").status, 200);
  // Creating over an existing file succeeds and must not truncate it; the read below still finds
  // "kept".
  ASSERT_EQ(post("create", "path=" + q("made/deep/new.txt")).status, 200);
  EXPECT_EQ(json(get("content", "path=" + q("made/deep/new.txt"))).at("content"), "kept");

  ASSERT_EQ(post("mkdir", "path=" + q("tree/a/b/c")).status, 200);
  ASSERT_EQ(post("mkdir", "path=" + q("tree/a/b/c")).status, 200);  // existing is fine
  EXPECT_EQ(get("list", "path=tree/a/b").body, R"({"path":"tree/a/b","entries":[{"name":"c","type":"dir","size":0}]})");
}

TEST_F(FilesApiTest, PathIsNeverScriptText) {
  // The name tries both forms of command substitution, a closing double quote followed by a
  // command, and a stray single quote. It holds no slash, so it stays one path segment.
  const std::string name = "x$(touch pwned)`touch pwned2`\"; touch pwned3; '";
  Reply made = post("create", "path=" + q("quoted/" + name));
  ASSERT_EQ(made.status, 200) << made.body;
  Json list = json(get("list", "path=quoted"));
  // Exactly one entry, with the name unchanged: a shell that split or expanded it would leave
  // other files here.
  ASSERT_EQ(list.at("entries").size(), 1u) << list.dump();
  EXPECT_EQ(list["entries"][0]["name"], name);
  Json root = json(get("list", ""));
  // The created name contains "pwned" itself but lives under "quoted", so a match in the volume
  // root could only come from an executed touch.
  for (const auto& e : root.at("entries")) EXPECT_EQ(e["name"].get<std::string>().find("pwned"), std::string::npos);
}

TEST_F(FilesApiTest, MissingProjectContainerIsTheEnginesNotFound) {
  // A valid id for which no container was made, so the request gets past the path rules and fails
  // at the engine.
  std::string other = uuid_v4();
  Reply r = agent_->call(bhttp::verb::get, "/projects/" + other + "/files/list?path=", bearer());
  EXPECT_EQ(r.status, 404);
  // The message names the container, "cv-" plus the id, which shows that the engine's error is
  // passed on.
  EXPECT_NE(error(r).find("cv-" + other), std::string::npos) << r.body;
  Reply read = agent_->call(bhttp::verb::get, "/projects/" + other + "/files/content?path=a", bearer());
  EXPECT_EQ(read.status, 404);
}

}  // namespace
}  // namespace cv::agent
