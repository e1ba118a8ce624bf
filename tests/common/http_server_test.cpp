#include <gtest/gtest.h>

#include "common/http_server.h"

namespace cv::http {
namespace {

using bhttp::verb;

class RouteTableFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = table_.add(verb::get, "/");
    instance_ = table_.add(verb::get, "/instance/{nonce}");
    overview_ = table_.add(verb::get, "/api/overview");
    login_ = table_.add(verb::post, "/api/login");
    project_get_ = table_.add(verb::get, "/api/projects/{id}");
    project_action_ = table_.add(verb::post, "/api/projects/{id}/{action}");
    project_delete_ = table_.add(verb::delete_, "/api/projects/{id}");
  }
  RouteTable table_;
  int root_, instance_, overview_, login_, project_get_, project_action_, project_delete_;
};

TEST_F(RouteTableFixture, MatchesMethodsAndPaths) {
  struct Case {
    verb method;
    std::string target;
    int index;  // -1 when refused
    unsigned status;
  };
  std::vector<Case> cases = {
      {verb::get, "/", root_, 200},
      {verb::head, "/", root_, 200},
      {verb::get, "/api/overview", overview_, 200},
      {verb::get, "/api/overview?x=1&y", overview_, 200},
      {verb::post, "/api/login", login_, 200},
      {verb::get, "/api/projects/abc", project_get_, 200},
      {verb::delete_, "/api/projects/abc", project_delete_, 200},
      {verb::post, "/api/projects/abc/start", project_action_, 200},
      // Known path, other method: 405; unknown path: 404.
      {verb::post, "/api/overview", -1, 405},
      {verb::get, "/api/login", -1, 405},
      {verb::put, "/api/projects/abc", -1, 405},
      {verb::get, "/api/projects/abc/start", -1, 405},
      {verb::get, "/api/nothing", -1, 404},
      {verb::post, "/api/nothing", -1, 404},
      // Empty segments never fill a parameter, and trailing slashes are other paths.
      {verb::get, "/instance/", -1, 404},
      {verb::get, "/instance", -1, 404},
      {verb::get, "/api/overview/", -1, 404},
      {verb::get, "//api/overview", -1, 404},
      {verb::get, "/api/projects//start", -1, 404},
      {verb::post, "/api/projects//start", -1, 404},
      // Literal segments are compared undecoded: an encoded path is another path.
      {verb::get, "/api/%6Fverview", -1, 404},
      {verb::get, "/%69nstance/abc", -1, 404},
      {verb::get, "/instance%2Fabc", -1, 404},
      // Not an origin-form path.
      {verb::get, "http://127.0.0.1/api/overview", -1, 404},
      {verb::get, "*", -1, 404},
      {verb::get, "", -1, 404},
  };
  for (const auto& c : cases) {
    auto m = table_.match(c.method, c.target);
    EXPECT_EQ(m.index, c.index) << c.target;
    EXPECT_EQ(m.status, c.status) << c.target;
  }
}

TEST_F(RouteTableFixture, ParametersArePercentDecodedAfterMatching) {
  struct Case {
    std::string target;
    std::string id, action;
  };
  std::vector<Case> cases = {
      {"/api/projects/abc/start", "abc", "start"},
      {"/api/projects/a%20b/st%61rt", "a b", "start"},
      {"/api/projects/a%2Fb/x", "a/b", "x"},
      {"/api/projects/%E2%80%93/x?q=1", "\xe2\x80\x93", "x"},
      {"/api/projects/a+b/x", "a+b", "x"},
  };
  for (const auto& c : cases) {
    auto m = table_.match(verb::post, c.target);
    ASSERT_EQ(m.index, project_action_) << c.target;
    EXPECT_EQ(m.params.at("id"), c.id) << c.target;
    EXPECT_EQ(m.params.at("action"), c.action) << c.target;
  }
  std::string nonce(64, 'a');
  auto m = table_.match(verb::get, "/instance/" + nonce);
  ASSERT_EQ(m.index, instance_);
  EXPECT_EQ(m.params.at("nonce"), nonce);
}

TEST_F(RouteTableFixture, MalformedParameterIsABadRequest) {
  for (std::string target : {"/api/projects/%zz", "/api/projects/%4", "/api/projects/%",
                             "/api/projects/%ff", "/api/projects/%C3%28"}) {
    auto m = table_.match(verb::get, target);
    EXPECT_EQ(m.index, -1) << target;
    EXPECT_EQ(m.status, 400u) << target;
    EXPECT_FALSE(m.reason.empty());
    EXPECT_TRUE(m.params.empty());
  }
  // A malformed segment of an unknown path is still just unknown.
  EXPECT_EQ(table_.match(verb::get, "/nothing/%zz").status, 404u);
}

TEST(Http, TargetPartsAndHeaders) {
  EXPECT_EQ(raw_path("/a/b?c=d?e"), "/a/b");
  EXPECT_EQ(raw_query("/a/b?c=d?e"), "c=d?e");
  EXPECT_EQ(raw_query("/a/b"), "");
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
  EXPECT_FALSE(percent_decode("%G1"));
  EXPECT_TRUE(is_visible_ascii("a\tb ~"));
  EXPECT_FALSE(is_visible_ascii("a\x7f"));
  EXPECT_FALSE(is_visible_ascii("\xc3\xa9"));

  Request req{verb::get, "/", 11};
  req.set("Host", "127.0.0.1:1");
  req.insert("X-Multi", "first");
  req.insert("X-Multi", "second");
  EXPECT_EQ(header_value(req, "host"), "127.0.0.1:1");
  EXPECT_EQ(header_value(req, "x-multi"), "first");
  EXPECT_EQ(header_value(req, "origin"), "");
  EXPECT_TRUE(has_header(req, "X-MULTI"));
  EXPECT_FALSE(has_header(req, "origin"));

  auto res = json_response(422, "{}");
  EXPECT_EQ(res.result_int(), 422u);
  EXPECT_EQ(res[bhttp::field::content_type], "application/json");
  EXPECT_EQ(res[bhttp::field::content_length], "2");
  auto empty = empty_response(404);
  EXPECT_EQ(empty.body(), "");
  EXPECT_EQ(empty[bhttp::field::content_length], "0");
}

}  // namespace
}  // namespace cv::http
