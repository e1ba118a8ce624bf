// The template table, the catalog per architecture and template resolution: the
// exact static-site plan, the member order, refusals (none echoing a value) and a
// sweep that every template resolves with sensible values.
#include <gtest/gtest.h>

#include <set>

#include "agent/src/catalog.h"
#include "agent/src/presets.h"

namespace cv::agent {
namespace {

// The order matters beyond the first test: others index the x86_64 catalog by position, with
// static-site at 8, github-public at 11 and github-private at 12. A new template has to be added
// here at its place in the table.
const std::vector<std::string> kTableOrder = {
    "minecraft", "minecraft-bedrock", "minecraft-proxy", "valheim", "factorio", "palworld",
    "satisfactory", "csgo", "static-site", "app", "discord-bot", "github-public", "github-private",
    "ghost", "uptime-kuma", "vaultwarden", "gitea", "n8n", "nextcloud", "grafana", "code-server",
    "jellyfin", "filebrowser", "postgres", "redis", "mariadb", "mongodb", "convex", "vps", "custom"};
// These six are missing from the ARM catalogs, which is where the count of 24 out of 30 comes
// from.
const std::set<std::string> kX86Only = {"csgo", "valheim", "palworld", "satisfactory", "factorio",
                                        "minecraft-bedrock"};

// Builds a well-formed request body. The default port lies inside the accepted range of 1024 to
// 65535, so a test that does not care about the port cannot be refused for it.
Json request(const std::string& key, Json values, int64_t port = 32000) {
  Json j = Json::object();
  j["key"] = key;
  j["values"] = std::move(values);
  j["publicPort"] = port;
  return j;
}

// A value that passes a field's own check, for fields that need one.
std::string sample_value(const PresetField& f) {
  // The order of these checks matters. A field with options must get one of them whatever its
  // check says, and the two repository fields need a real URL and branch form that no check kind
  // below supplies.
  if (f.type == "checkbox") return "true";
  if (!f.options.empty()) return f.options.front().value;
  // The dot in the repository name is deliberate input: a name may contain one, while the refusal
  // test shows that an ending of ".git" is turned down.
  if (f.key == "LOCAL_REPO") return "https://github.com/octo-org/site.repo";
  if (f.key == "LOCAL_BRANCH") return "release/v1.2";
  switch (f.check.kind) {
    case FieldCheck::kInteger: return std::to_string(f.check.min);
    case FieldCheck::kImage: return "registry.example/team/app:1.0";
    case FieldCheck::kTimezone: return "Europe/Berlin";
    case FieldCheck::kIdentifier: return "sample_name";
    case FieldCheck::kSlug: return "sample-name";
    // The text is as long as the field's minimum but at least 12 characters: a minimum of 1 gives
    // 12 letters, a minimum of 20 gives 20.
    case FieldCheck::kLength:
    case FieldCheck::kName: return std::string(static_cast<size_t>(std::max<int64_t>(f.check.min, 12)), 'q');
    case FieldCheck::kNone: return "sample";
  }
  // Reached only for a kind that matches no case above; the function still has to return something
  // then.
  return "sample";
}

TEST(Presets, TableHasTheFixedKeysInOrder) {
  std::vector<std::string> keys;
  for (const auto& p : presets()) keys.push_back(p.key);
  // Comparing the whole list catches a missing, added, repeated or moved template in one check.
  EXPECT_EQ(keys, kTableOrder);
  for (const auto& p : presets()) {
    // The flag is compared in both directions, so a template that gains or loses it has to be
    // changed in kX86Only too.
    EXPECT_EQ(p.x86_only, kX86Only.count(p.key) == 1) << p.key;
    EXPECT_EQ(p.owner_only, p.key == "csgo") << p.key;
    EXPECT_EQ(p.repository, p.key == "github-public" || p.key == "github-private") << p.key;
    static const std::set<std::string> categories = {"Game servers", "Web & apps", "Self-hosted apps",
                                                     "Deploy from Git", "Databases", "Machines", "Advanced"};
    EXPECT_TRUE(categories.count(p.category)) << p.key;
    EXPECT_FALSE(p.volume_path.empty());
    EXPECT_EQ(p.volume_path[0], '/') << p.key;
    // These limits are wide bounds on the table itself. A template that needs more than 16 CPUs or
    // 65536 MB must have them raised here.
    EXPECT_GT(p.cpu_limit, 0) << p.key;
    EXPECT_LE(p.cpu_limit, 16) << p.key;
    EXPECT_GE(p.mem_limit_mb, 64) << p.key;
    EXPECT_LE(p.mem_limit_mb, 65536) << p.key;
    std::set<std::string> field_keys;
    for (const auto& f : p.fields) {
      // insert reports false for a key already in the set. Submitted values are looked up by field
      // key, so two fields sharing one could not be told apart.
      EXPECT_TRUE(field_keys.insert(f.key).second) << p.key << " repeats " << f.key;
      static const std::set<std::string> types = {"text", "textarea", "select", "checkbox",
                                                  "number", "password", "version"};
      EXPECT_TRUE(types.count(f.type)) << p.key << "." << f.key;
      // The rule runs one way: a password field must be secret, but a field of another type may be
      // secret as well.
      if (f.type == "password") {
        EXPECT_TRUE(f.secret) << p.key << "." << f.key;
      }
      // These two types offer a list to choose from, so without options the user could pick
      // nothing.
      if (f.type == "select" || f.type == "version") {
        EXPECT_FALSE(f.options.empty()) << p.key << "." << f.key;
      }
    }
  }
  // An unknown key gives null and no error, so a caller has to check the pointer before using it.
  EXPECT_EQ(get_preset("no-such"), nullptr);
  ASSERT_NE(get_preset("redis"), nullptr);
}

TEST(Catalog, ListsWhatTheArchitectureCanRun) {
  struct Case {
    std::string arch;
    size_t count;
  };
  // "aarch64" and "arm64" are two names for the same architecture and must give the same reduced
  // list.
  for (const auto& c : std::vector<Case>{{"x86_64", 30}, {"aarch64", 24}, {"arm64", 24}}) {
    Json catalog = catalog_json(c.arch);
    ASSERT_EQ(catalog.size(), c.count) << c.arch;
    for (const auto& e : catalog) {
      // The count tells the ARM cases apart: only there must the x86-only templates be absent.
      if (c.count == 24) {
        EXPECT_FALSE(kX86Only.count(e["key"].get<std::string>())) << e["key"];
      }
      std::vector<std::string> members;
      for (auto it = e.begin(); it != e.end(); ++it) members.push_back(it.key());
      // The members are compared as a list, so their order is part of the contract. The list also
      // keeps table details such as the volume path and the x86-only flag out of what the catalog
      // shows.
      EXPECT_EQ(members, (std::vector<std::string>{"key", "name", "category", "description", "fields",
                                                   "cpuLimit", "memLimitMb", "ownerOnly"}));
      EXPECT_EQ(e["ownerOnly"].get<bool>(), e["key"] == "csgo");
    }
  }
  Json catalog = catalog_json("x86_64");
  // Index 8 holds only for the full x86_64 list. On ARM six templates drop out ahead of
  // static-site, which would put it at index 2.
  EXPECT_EQ(to_compact(catalog[8]),
            R"({"key":"static-site","name":"Static website","category":"Web & apps",)"
            R"("description":"Host built HTML, CSS, JavaScript and assets.","fields":[],)"
            R"("cpuLimit":0.5,"memLimitMb":256,"ownerOnly":false})");
}

TEST(Catalog, RepositoryTemplatesAskForTheRepositoryFirst) {
  Json catalog = catalog_json("x86_64");
  // The positions follow kTableOrder, so a template inserted before these two shifts both.
  Json pub = catalog[11], priv = catalog[12];
  EXPECT_EQ(pub["description"], "Deploy a branch from a GitHub repository to this machine.");
  // The branch field has no placeholder, and the member is then left out, not written as null or
  // empty text.
  EXPECT_EQ(to_compact(pub["fields"]),
            R"([{"key":"LOCAL_REPO","label":"GitHub repository URL","type":"text",)"
            R"("placeholder":"https://github.com/owner/repository","required":true},)"
            R"({"key":"LOCAL_BRANCH","label":"Branch","type":"text","required":true,"defaultValue":"main"}])");
  ASSERT_EQ(priv["fields"].size(), 3u);
  // The token comes last and has no default, so a private repository cannot be deployed until the
  // user enters one.
  EXPECT_EQ(to_compact(priv["fields"][2]),
            R"({"key":"LOCAL_GIT_TOKEN","label":"Read-only repository token","type":"password","required":true})");
  // For a template that is not a repository one, local_fields adds nothing to the table's own
  // fields.
  EXPECT_EQ(local_fields(*get_preset("postgres")).size(), get_preset("postgres")->fields.size());
}

TEST(Resolve, StaticSiteGivesTheExactPlanWhateverTheValues) {
  const std::string expected =
      R"({"presetKey":"static-site","image":"nginx:alpine","env":{},"secrets":{},)"
      R"("volumePath":"/usr/share/nginx/html","cpuLimit":0.5,"memLimitMb":256,"httpPort":80,)"
      R"("tcpPorts":[],"udpPorts":[],"ownerOnly":false})";
  // Two architectures times two sets of values must give the same text four times. The second set
  // names fields that static-site does not have; they are ignored without a refusal, so a
  // submitted IMAGE cannot replace the template's own.
  for (const char* arch : {"x86_64", "aarch64"}) {
    for (Json values : {Json::object(), Json{{"IMAGE", "evil:latest"}, {"x", "y"}}}) {
      auto plan = resolve_plan(request("static-site", values, 32017), arch);
      ASSERT_TRUE(plan.ok()) << plan.error().message();
      EXPECT_EQ(to_compact(*plan), expected);
    }
  }
}

TEST(Resolve, PlanMembersKeepTheirOrder) {
  // No branch is submitted, so the "main" in the expected plan comes from the field's default.
  auto plan = resolve_plan(request("github-private", Json{{"LOCAL_REPO", "https://github.com/acme/web"},
                                                         {"LOCAL_GIT_TOKEN", "ghp_tokenvalue"}}),
                           "x86_64");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  // For a repository template "git" comes first. The token goes inside it and not into "secrets",
  // which stays empty.
  EXPECT_EQ(to_compact(*plan),
            R"({"git":{"repoUrl":"https://github.com/acme/web","branch":"main",)"
            R"("volumePath":"/usr/share/nginx/html","token":"ghp_tokenvalue"},)"
            R"("presetKey":"github-private","image":"nginx:alpine","env":{},"secrets":{},)"
            R"("volumePath":"/usr/share/nginx/html","cpuLimit":0.5,"memLimitMb":256,"httpPort":80,)"
            R"("tcpPorts":[],"udpPorts":[],"ownerOnly":false})");
  auto pub = resolve_plan(request("github-public", Json{{"LOCAL_REPO", "https://github.com/acme/web"},
                                                       {"LOCAL_BRANCH", "gh-pages"}}),
                          "x86_64");
  ASSERT_TRUE(pub.ok());
  // A public repository has no "token" member at all, where an empty one might be taken for a
  // credential.
  EXPECT_EQ(to_compact((*pub)["git"]),
            R"({"repoUrl":"https://github.com/acme/web","branch":"gh-pages","volumePath":"/usr/share/nginx/html"})");

  // Chosen because this template has a command, a secret and a TCP port but no web port, which
  // covers the members that the plans above leave empty or out.
  auto redis = resolve_plan(request("redis", Json{{"REDIS_PASSWORD", "correct-horse-battery"},
                                                 {"APPENDONLY", "false"}}, 32005),
                            "x86_64");
  ASSERT_TRUE(redis.ok()) << redis.error().message();
  std::vector<std::string> members;
  for (auto it = redis->begin(); it != redis->end(); ++it) members.push_back(it.key());
  // "command" sits between "env" and "secrets", and there is no "git" because this is not a
  // repository template.
  EXPECT_EQ(members, (std::vector<std::string>{"presetKey", "image", "env", "command", "secrets", "volumePath",
                                               "cpuLimit", "memLimitMb", "httpPort", "tcpPorts", "udpPorts",
                                               "ownerOnly"}));
  // The submitted "false" turns into the word "no" that redis-server expects. The password appears
  // only as a shell variable, so its value stays out of the command and is found in "secrets"
  // alone.
  EXPECT_EQ(to_compact((*redis)["command"]),
            R"(["sh","-c","exec redis-server --appendonly no --requirepass \"$REDIS_PASSWORD\""])");
  EXPECT_EQ(to_compact((*redis)["secrets"]), R"({"REDIS_PASSWORD":"correct-horse-battery"})");
  // A template without a web port has the member with a JSON null; the list above has already
  // shown that it is present.
  EXPECT_EQ((*redis)["httpPort"], nullptr);
  EXPECT_EQ(to_compact((*redis)["tcpPorts"]), "[6379]");
  // A template without a command has no "command" member at all.
  auto ghost = resolve_plan(request("ghost", Json::object(), 32001), "x86_64");
  ASSERT_TRUE(ghost.ok());
  EXPECT_FALSE(ghost->contains("command"));
  // The address is built from the requested public port: 32001 goes in and ends up in the URL.
  EXPECT_EQ((*ghost)["env"]["url"], "http://127.0.0.1:32001");
}

TEST(Resolve, ValuesBecomeEnvironmentSecretsAndPorts) {
  // Checkboxes store on/off; secrets go by the name the image expects and never
  // into the environment; an empty optional field leaves its variable out.
  auto cs = resolve_plan(request("csgo", Json{{"STEAM_TOKEN", "0123456789ABCDEF0123"},
                                             {"RCON_PASSWORD", "rcon-password-1"},
                                             {"SERVER_PASSWORD", ""}}),
                         "x86_64");
  ASSERT_TRUE(cs.ok()) << cs.error().message();
  // STEAM_TOKEN is passed on as SRCDS_TOKEN and RCON_PASSWORD as CS2_RCONPW. The blank
  // SERVER_PASSWORD leaves no entry, not an empty one.
  EXPECT_EQ(to_compact((*cs)["secrets"]), R"({"SRCDS_TOKEN":"0123456789ABCDEF0123","CS2_RCONPW":"rcon-password-1"})");
  EXPECT_TRUE((*cs)["ownerOnly"].get<bool>());
  // Each environment value is searched for the password as a substring, so it would also be found
  // inside a longer value.
  for (auto it = (*cs)["env"].begin(); it != (*cs)["env"].end(); ++it)
    EXPECT_EQ(it.value().get<std::string>().find("rcon-password-1"), std::string::npos);

  // Only "true" and "on" switch the box on. Anything else tried here, even "yes", counts as off
  // without a refusal, so a mistyped value leaves sign-ups closed.
  for (auto [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {"true", "true"}, {"on", "true"}, {"false", "false"}, {"", "false"}, {"yes", "false"}}) {
    auto vw = resolve_plan(request("vaultwarden", Json{{"SIGNUPS_ALLOWED", given}}), "x86_64");
    ASSERT_TRUE(vw.ok()) << vw.error().message();
    EXPECT_EQ((*vw)["env"]["SIGNUPS_ALLOWED"], expected) << given;
    EXPECT_EQ(to_compact((*vw)["secrets"]), "{}");
  }

  // The image is taken from the user's field here, and the port arrives as the text "8080" but
  // must leave as a number.
  auto custom = resolve_plan(request("custom", Json{{"IMAGE", "ghcr.io/acme/api:2.1"}, {"HTTP_PORT", "8080"}}), "x86_64");
  ASSERT_TRUE(custom.ok()) << custom.error().message();
  EXPECT_EQ((*custom)["image"], "ghcr.io/acme/api:2.1");
  EXPECT_EQ((*custom)["httpPort"], 8080);
  auto no_web = resolve_plan(request("custom", Json{{"IMAGE", "acme/worker:3"}}), "x86_64");
  ASSERT_TRUE(no_web.ok());
  // With no HTTP_PORT submitted the plan still resolves and the web port is null.
  EXPECT_EQ((*no_web)["httpPort"], nullptr);

  auto pg = resolve_plan(request("postgres", Json{{"POSTGRES_PASSWORD", "a-long-password"}, {"VERSION", "16.6-alpine"}}), "x86_64");
  ASSERT_TRUE(pg.ok());
  // The chosen version becomes the image tag: "postgres:" followed by "16.6-alpine". It must be
  // one of the options that the template offers.
  EXPECT_EQ((*pg)["image"], "postgres:16.6-alpine");
}

// Every template resolves with its defaults plus a valid value for each field
// without one, on the architectures it supports, and leaves no placeholder behind.
TEST(Resolve, EveryTemplateResolves) {
  for (const auto& p : presets()) {
    Json values = Json::object();
    // Fields with a default are left out so that the default itself is put to the test. Checkboxes
    // are always sent as "true", because a required one such as the Minecraft EULA is refused when
    // off.
    for (const auto& f : local_fields(p))
      if (!f.default_value || f.type == "checkbox") values[f.key] = sample_value(f);
    auto plan = resolve_plan(request(p.key, values), "x86_64");
    ASSERT_TRUE(plan.ok()) << p.key << ": " << plan.error().message();
    std::string text = to_compact(*plan);
    // Only the opening brace and the key are searched for, which finds a placeholder that was not
    // filled in. JSON's own braces do not match, since a quote follows them before any key.
    for (const auto& f : local_fields(p))
      EXPECT_EQ(text.find("{" + f.key), std::string::npos) << p.key << " leaves {" << f.key;
    EXPECT_EQ(text.find("{memLimitMb}"), std::string::npos);
    // The prefix is enough to find any placeholder whose name begins with "public".
    EXPECT_EQ(text.find("{public"), std::string::npos);
    EXPECT_FALSE((*plan)["image"].get<std::string>().empty()) << p.key;
    // The same values are used again, so a refusal here can only come from the architecture.
    auto arm = resolve_plan(request(p.key, values), "aarch64");
    EXPECT_EQ(arm.ok(), !p.x86_only) << p.key;
  }
}

TEST(Resolve, RefusalsNameTheRuleAndNeverTheValue) {
  const std::string s = "SENTINEL";  // part of every submitted value below
  // One bad request with the exact refusal it must get; "what" only labels a failure.
  struct Case {
    std::string what;
    Json body;
    std::string arch;
    int code;  // 400 for a refusal to the user, 0 for a validator failure (answered 500)
    std::string message;
  };
  // One character over the limit of 80 for a key.
  std::string long_key(81, 'K');
  // Lengths are counted with the 8 characters of SENTINEL. The long value has 8 + 8190 = 8198,
  // above 8192; the short password has 8, below 12; the long branch has 8 + 93 = 101, above 100.
  // An unknown template and one for another architecture get the same message.
  std::vector<Case> cases = {
      {"unknown template", request("SENTINEL-template", Json::object()), "x86_64", 400,
       "This template is unavailable on this machine."},
      {"x86-64 template on arm64", request("csgo", Json::object()), "aarch64", 400,
       "This template is unavailable on this machine."},
      {"port 1023", request("static-site", Json::object(), 1023), "x86_64", 0,
       "field `publicPort`: invalid value: integer, expected an integer from 1024 to 65535"},
      {"port 65536", request("static-site", Json::object(), 65536), "x86_64", 0,
       "field `publicPort`: invalid value: integer, expected an integer from 1024 to 65535"},
      {"port as text", Json{{"key", "static-site"}, {"values", Json::object()}, {"publicPort", "SENTINEL"}},
       "x86_64", 0, "field `publicPort`: invalid type: string, expected an integer from 1024 to 65535"},
      {"missing values", Json{{"key", "static-site"}, {"publicPort", 32000}}, "x86_64", 0, "missing field `values`"},
      {"key not text", Json{{"key", 5}, {"values", Json::object()}, {"publicPort", 32000}}, "x86_64", 0,
       "invalid type for field `key`: integer, expected a string"},
      {"values not a map", Json{{"key", "redis"}, {"values", Json::array({"SENTINEL"})}, {"publicPort", 32000}},
       "x86_64", 0, "field `values`: must be a map from text to text"},
      {"value key too long", request("redis", Json{{long_key, s}}), "x86_64", 0,
       "field `values`: every key must be at most 80 characters long"},
      {"value too long", request("redis", Json{{"REDIS_PASSWORD", s + std::string(8190, 'x')}}), "x86_64", 0,
       "field `values`: every value must be at most 8192 characters long"},
      {"value not text", request("redis", Json{{"REDIS_PASSWORD", 12345}}), "x86_64", 0,
       "field `values`: every value must be text"},
      {"body not an object", Json::array({s}), "x86_64", 0, "the request body must be a JSON object"},
      {"required blank", request("postgres", Json{{"POSTGRES_PASSWORD", "   "}}), "x86_64", 400,
       "Complete the field \u201cPassword\u201d."},
      {"required checkbox off", request("minecraft", Json{{"EULA", "false"}}), "x86_64", 400,
       "Complete the field \u201cI accept the Minecraft EULA\u201d."},
      {"option not offered", request("postgres", Json{{"POSTGRES_PASSWORD", "long-enough-pw"}, {"VERSION", s}}),
       "x86_64", 400, "Choose an available value for \u201cPostgreSQL version\u201d."},
      {"number out of range", request("minecraft", Json{{"EULA", "true"}, {"MAX_PLAYERS", "1000"}}), "x86_64", 400,
       "\u201cMaximum players\u201d must be a whole number from 1 to 200."},
      {"number not a number", request("minecraft", Json{{"EULA", "true"}, {"MAX_PLAYERS", s}}), "x86_64", 400,
       "\u201cMaximum players\u201d must be a whole number from 1 to 200."},
      {"password too short", request("postgres", Json{{"POSTGRES_PASSWORD", "SENTINEL"}}), "x86_64", 400,
       "\u201cPassword\u201d must be 12 to 256 characters long."},
      {"identifier with a quote", request("postgres", Json{{"POSTGRES_PASSWORD", "long-enough-pw"}, {"POSTGRES_DB", "SENTINEL'; drop"}}),
       "x86_64", 400, "\u201cDatabase name\u201d must start with a letter or \u201c_\u201d and use only letters, digits and \u201c_\u201d."},
      {"image with a space", request("custom", Json{{"IMAGE", "SENTINEL image"}}), "x86_64", 400,
       "\u201cImage\u201d must be an image reference such as \u201cnginx:1.27-alpine\u201d."},
      {"line feed in a single-line field", request("gitea", Json{{"APP_NAME", "SENTINEL\nX=1"}}), "x86_64", 400,
       "\u201cSite title\u201d must be a single line of text."},
      {"password inside the server name", request("valheim", Json{{"SERVER_NAME", "SENTINEL world"}, {"SERVER_PASS", s}}),
       "x86_64", 400, "The server password must not appear in the server name."},
      {"repository ending in .git", request("github-public", Json{{"LOCAL_REPO", "https://github.com/acme/SENTINEL.git"}}),
       "x86_64", 400, "Enter a GitHub HTTPS repository URL and a valid branch."},
      {"repository over http", request("github-public", Json{{"LOCAL_REPO", "http://github.com/acme/SENTINEL"}}),
       "x86_64", 400, "Enter a GitHub HTTPS repository URL and a valid branch."},
      {"repository on another host", request("github-public", Json{{"LOCAL_REPO", "https://github.com.evil/acme/SENTINEL"}}),
       "x86_64", 400, "Enter a GitHub HTTPS repository URL and a valid branch."},
      {"repository with a path", request("github-public", Json{{"LOCAL_REPO", "https://github.com/acme/SENTINEL/tree/main"}}),
       "x86_64", 400, "Enter a GitHub HTTPS repository URL and a valid branch."},
      {"repository owner ..", request("github-public", Json{{"LOCAL_REPO", "https://github.com/../SENTINEL"}}),
       "x86_64", 400, "Enter a GitHub HTTPS repository URL and a valid branch."},
      {"branch starting with -", request("github-public", Json{{"LOCAL_REPO", "https://github.com/acme/web"}, {"LOCAL_BRANCH", "-SENTINEL"}}),
       "x86_64", 400, "Enter a GitHub HTTPS repository URL and a valid branch."},
      {"branch with a space", request("github-public", Json{{"LOCAL_REPO", "https://github.com/acme/web"}, {"LOCAL_BRANCH", "SENTINEL x"}}),
       "x86_64", 400, "Enter a GitHub HTTPS repository URL and a valid branch."},
      {"branch of 101 characters", request("github-public", Json{{"LOCAL_REPO", "https://github.com/acme/web"}, {"LOCAL_BRANCH", s + std::string(93, 'b')}}),
       "x86_64", 400, "Enter a GitHub HTTPS repository URL and a valid branch."},
      {"private without token", request("github-private", Json{{"LOCAL_REPO", "https://github.com/acme/SENTINEL"}}),
       "x86_64", 400, "Complete the field \u201cRead-only repository token\u201d."},
  };
  for (const auto& c : cases) {
    auto r = resolve_plan(c.body, c.arch);
    // The error may be read only after a failure, so a request accepted by mistake has to end the
    // test here.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    // Every code other than 400 is folded to 0, so the test does not depend on which number a
    // validator failure carries.
    EXPECT_EQ(r.error().code() == 400 ? 400 : 0, c.code) << c.what;
    // Labels and field names may appear in a message, but the marker placed in the input must not,
    // since the values can be passwords or tokens.
    EXPECT_EQ(r.error().message().find(s), std::string::npos) << c.what;
  }
  // The branch limit is 100 characters, not fewer.
  auto ok = resolve_plan(request("github-public", Json{{"LOCAL_REPO", "https://github.com/acme/web"},
                                                      {"LOCAL_BRANCH", std::string(100, 'b')}}),
                         "x86_64");
  // With the 101-character case above, this fixes the boundary from both sides.
  EXPECT_TRUE(ok.ok());
}

}  // namespace
}  // namespace cv::agent
