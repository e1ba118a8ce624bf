/*
 * Turns the preset table into the template list a client shows, and a filled-in form into a
 * deployment plan. Both directions take their fields from local_fields, so the form offered and
 * the values checked stay the same. resolve_plan runs in stages: it reads the request's shape,
 * finds the preset, settles and checks each field into one map, and then derives ports, secrets,
 * repository data and rendered text from that map. Later stages rely on the earlier ones, because
 * checkboxes are already "on" or "off" and non-empty values have passed their rule. The first
 * problem found ends the work with an error, so a partial plan is never returned.
 */
#include "catalog.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "route.h"

namespace cv::agent {
namespace {

// Both bounds are compared with the byte size of the raw request text, and they apply to every
// entry, including keys that no field of the template uses.
constexpr size_t kMaxValueKey = 80;
constexpr size_t kMaxValueText = 8192;

// An empty string counts as blank too, since all_of is true for an empty range; the required check
// depends on that.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Characters of UTF-8 text (the values are valid UTF-8: the JSON reader saw them).
size_t char_count(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is stored as C3 A9:
  // only C3 is counted, so it is one character.
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// The cast matters: where char is signed, the bytes of non-ASCII letters are negative and would
// otherwise compare as below 32.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(const std::string& label) { return "\u201c" + label + "\u201d"; }

// For answers about the user's choices, worded to be shown as they are; a malformed request body
// goes through json_data_error instead.
Error refusal(std::string message) { return http_error(400, std::move(message)); }

// The whole text must be the number. from_chars skips no spaces and takes no "+", so " 5", "+5"
// and "5x" all give nullopt, as does a value beyond int64_t, while "007" gives 7.
std::optional<int64_t> parse_integer(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The rule of a field's check, for its message ("" when the value passes).
std::string check_field(const PresetField& f, const std::string& v) {
  // Callers pass non-empty values only. An optional field left empty therefore skips its rule, and
  // the cases below that look at v[0] have a first character to look at.
  const auto& c = f.check;
  const std::string who = quoted(f.label);
  // Comes before the kind's own rule, so even a field of kind kNone refuses tabs and line breaks
  // unless it is a textarea.
  if (f.type != "textarea" && has_control(v)) return who + " must be a single line of text.";
  // Here min and max bound the number of characters, both ends included; for kInteger the same two
  // members bound the number's value.
  auto length_ok = [&] {
    size_t n = char_count(v);
    return n >= static_cast<size_t>(c.min) && n <= static_cast<size_t>(c.max);
  };
  auto length_rule = [&] {
    return c.min == c.max ? " must be exactly " + std::to_string(c.min) + " characters long."
                          : " must be " + std::to_string(c.min) + " to " + std::to_string(c.max) +
                                " characters long.";
  };
  switch (c.kind) {
    case FieldCheck::kNone:
      return {};
    case FieldCheck::kInteger: {
      auto n = parse_integer(v);
      if (!n || *n < c.min || *n > c.max)
        return who + " must be a whole number from " + std::to_string(c.min) + " to " +
               std::to_string(c.max) + ".";
      return {};
    }
    case FieldCheck::kLength:
      return length_ok() ? std::string() : who + length_rule();
    case FieldCheck::kName: {
      // Bytes from 0x80 up are let through so that accented and non-Latin letters are accepted;
      // length_ok then counts them as characters, not bytes.
      bool ok = std::all_of(v.begin(), v.end(), [](char ch) {
        return is_letter(ch) || is_digit(ch) || static_cast<unsigned char>(ch) >= 0x80 ||
               std::string_view(" ._-'!&()").find(ch) != std::string_view::npos;
      });
      if (!ok)
        return who + " may use only letters, digits, spaces and the characters . _ - ' ! & ( ).";
      return length_ok() ? std::string() : who + length_rule();
    }
    case FieldCheck::kIdentifier: {
      // The first character is tested separately because digits are allowed only after it: "db1"
      // passes and "1db" does not.
      bool ok = (is_letter(v[0]) || v[0] == '_') &&
                std::all_of(v.begin(), v.end(), [](char ch) { return is_letter(ch) || is_digit(ch) || ch == '_'; });
      if (!ok) return who + " must start with a letter or \u201c_\u201d and use only letters, digits and \u201c_\u201d.";
      return length_ok() ? std::string() : who + length_rule();
    }
    case FieldCheck::kSlug: {
      bool ok = v[0] != '-' && std::all_of(v.begin(), v.end(), [](char ch) {
                  return is_digit(ch) || (ch >= 'a' && ch <= 'z') || ch == '-';
                });
      if (!ok) return who + " may use only lower-case letters, digits and \u201c-\u201d, and must not start with \u201c-\u201d.";
      return length_ok() ? std::string() : who + length_rule();
    }
    case FieldCheck::kImage: {
      // Upper-case letters, spaces and ".." are refused, and the first character must be a
      // lower-case letter or a digit, so a value starting with "-" or "/" fails. "@" is allowed
      // for references pinned by digest.
      bool ok = (is_digit(v[0]) || (v[0] >= 'a' && v[0] <= 'z')) &&
                v.find("..") == std::string::npos &&
                std::all_of(v.begin(), v.end(), [](char ch) {
                  return is_digit(ch) || (ch >= 'a' && ch <= 'z') ||
                         std::string_view("._-/:@").find(ch) != std::string_view::npos;
                });
      if (!ok) return who + " must be an image reference such as \u201cnginx:1.27-alpine\u201d.";
      return length_ok() ? std::string() : who + length_rule();
    }
    case FieldCheck::kTimezone: {
      bool ok = is_letter(v[0]) && std::all_of(v.begin(), v.end(), [](char ch) {
                  return is_letter(ch) || is_digit(ch) || std::string_view("_/+-").find(ch) != std::string_view::npos;
                });
      if (!ok) return who + " must be a time zone name such as \u201cEurope/Berlin\u201d.";
      return length_ok() ? std::string() : who + length_rule();
    }
  }
  return {};
}

// Values that patterns can name but that come from the preset and the request's port, not from a
// form field. They are kept as text so render can append them directly.
struct Context {
  std::string mem_limit_mb;
  std::string public_host;
  std::string public_url;
};

// Fills a pattern. `named_fields` counts the fields it names and `empty_fields` how
// many of them were empty, so that an entry naming only empty fields can be left out.
std::string render(const std::string& pattern, const std::map<std::string, std::string>& values,
                   const Context& ctx, int* named_fields = nullptr, int* empty_fields = nullptr) {
  // One pass from left to right: inserted values go to the output and are not scanned again, so
  // braces typed by a user stay plain text.
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t open = pattern.find('{', i);
    size_t close = open == std::string::npos ? std::string::npos : pattern.find('}', open);
    // No complete placeholder is left, so the rest, including a lone "{", is copied unchanged.
    if (close == std::string::npos) {
      out.append(pattern, i, std::string::npos);
      break;
    }
    out.append(pattern, i, open - i);
    std::string inner = pattern.substr(open + 1, close - open - 1);
    i = close + 1;
    // These three names are matched before the field map, so a field with the same key could not
    // be reached. They do not count as named fields either.
    if (inner == "memLimitMb") { out += ctx.mem_limit_mb; continue; }
    if (inner == "publicHost") { out += ctx.public_host; continue; }
    if (inner == "publicUrl") { out += ctx.public_url; continue; }
    std::string name = inner, when_on, when_off;
    bool choice = false;
    // "{KEY?yes:no}" picks a text by a checkbox. The first ":" after "?" splits the two, so the
    // first text cannot contain a colon while the second can: "{TLS?a:b:c}" gives "a" when TLS is
    // "on" and "b:c" otherwise. Without a colon the "off" text is empty.
    if (auto q = inner.find('?'); q != std::string::npos) {
      auto colon = inner.find(':', q);
      name = inner.substr(0, q);
      when_on = inner.substr(q + 1, colon == std::string::npos ? std::string::npos : colon - q - 1);
      when_off = colon == std::string::npos ? "" : inner.substr(colon + 1);
      choice = true;
    }
    auto it = values.find(name);
    if (it == values.end()) {
      // Not a placeholder of ours (for example shell text): keep it as written.
      out += "{" + inner + "}";
      continue;
    }
    // A choice counts as well, but a checkbox is stored as "on" or "off" and so is never counted
    // as empty.
    if (named_fields) ++*named_fields;
    if (empty_fields && it->second.empty()) ++*empty_fields;
    out += choice ? (it->second == "on" ? when_on : when_off) : it->second;
  }
  return out;
}

// A whole number as a JSON integer (as the dashboard's JavaScript would write it).
Json number_json(double v) {
  // A limit of 2.0 is written as 2, while 0.5 survives the round trip through int64_t only as 0
  // and stays a fraction.
  if (v == static_cast<double>(static_cast<int64_t>(v))) return static_cast<int64_t>(v);
  return v;
}

Json int_list(const std::vector<int>& list) {
  Json a = Json::array();
  for (int p : list) a.push_back(p);
  return a;
}

// "." and ".." consist of allowed characters but are path steps, not names, so they need their own
// test.
bool repo_name_ok(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '-';
  });
}

bool repository_url_ok(std::string_view url) {
  const std::string prefix = std::string("https://") + kGitHubHost + "/";
  if (url.substr(0, prefix.size()) != prefix) return false;
  auto rest = url.substr(prefix.size());
  // Only the first slash splits the rest. A further one lands in the repository part, where
  // repo_name_ok refuses it, so "owner/repo/tree/main" and a trailing slash both fail.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  auto owner = rest.substr(0, slash), repo = rest.substr(slash + 1);
  // "owner/repo.git" would clone the same repository but is not the web address the
  // form asks for; refusing it keeps one spelling per repository.
  if (repo.size() >= 4 && repo.substr(repo.size() - 4) == ".git") return false;
  return repo_name_ok(owner) && repo_name_ok(repo);
}

bool branch_ok(std::string_view b) {
  // A leading "-" is refused because command-line tools read such an argument as an option.
  if (b.empty() || b.size() > 100 || b[0] == '-') return false;
  return std::all_of(b.begin(), b.end(), [](char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '/' || c == '-';
  });
}

}  // namespace

bool is_x86_64(std::string_view arch) { return arch == "x86_64" || arch == "amd64" || arch == "x64"; }

// An unknown key counts as compatible, since only a preset marked x86_only is held back.
// resolve_plan therefore tests for a missing preset itself.
bool compatible(std::string_view key, std::string_view arch) {
  if (is_x86_64(arch)) return true;
  const Preset* p = get_preset(key);
  return !(p && p->x86_only);
}

// For repository presets the source fields come first, which sets both their place in the form and
// the order in which resolve_plan reports problems. The keys added here are the ones its
// repository stage reads back, so change them together.
std::vector<PresetField> local_fields(const Preset& preset) {
  if (!preset.repository) return preset.fields;
  std::vector<PresetField> out;
  out.push_back({.key = "LOCAL_REPO", .label = "GitHub repository URL", .type = "text",
                 .placeholder = std::string("https://") + kGitHubHost + "/owner/repository",
                 .required = true});
  out.push_back({.key = "LOCAL_BRANCH", .label = "Branch", .type = "text", .required = true,
                 .default_value = "main"});
  if (preset.key == "github-private")
    out.push_back({.key = "LOCAL_GIT_TOKEN", .label = "Read-only repository token",
                   .type = "password", .required = true});
  out.insert(out.end(), preset.fields.begin(), preset.fields.end());
  return out;
}

// Members at their default are left out, so a reader must take a missing flag as false; "required"
// is written either way. A default that is set but empty is still sent, because the optional is
// tested and not its text.
Json field_json(const PresetField& f) {
  Json j = Json::object();
  j["key"] = f.key;
  j["label"] = f.label;
  j["type"] = f.type;
  if (!f.options.empty()) {
    Json opts = Json::array();
    for (const auto& o : f.options) opts.push_back(Json{{"value", o.value}, {"label", o.label}});
    j["options"] = std::move(opts);
  }
  if (!f.placeholder.empty()) j["placeholder"] = f.placeholder;
  j["required"] = f.required;
  if (!f.help.empty()) j["help"] = f.help;
  if (f.default_value) j["defaultValue"] = *f.default_value;
  if (f.advanced) j["advanced"] = true;
  if (!f.group.empty()) j["group"] = f.group;
  if (f.create_only) j["createOnly"] = true;
  if (f.locked_after_create) j["lockedAfterCreate"] = true;
  if (f.secret) j["secret"] = true;
  return j;
}

Json catalog_json(std::string_view arch) {
  Json list = Json::array();
  for (const auto& p : presets()) {
    if (!compatible(p.key, arch)) continue;
    Json e = Json::object();
    e["key"] = p.key;
    e["name"] = p.name;
    e["category"] = p.category;
    e["description"] = p.repository ? "Deploy a branch from a GitHub repository to this machine."
                                     : p.tagline;
    Json fields = Json::array();
    for (const auto& f : local_fields(p)) fields.push_back(field_json(f));
    e["fields"] = std::move(fields);
    e["cpuLimit"] = number_json(p.cpu_limit);
    e["memLimitMb"] = p.mem_limit_mb;
    e["ownerOnly"] = p.owner_only;
    list.push_back(std::move(e));
  }
  return list;
}

Result<Json> resolve_plan(const Json& body, std::string_view arch) {
  // 1. The request's shape.
  if (!body.is_object()) return json_data_error("the request body must be a JSON object");
  auto reader = CV_TRY(JsonObjectReader::open(body, "struct ResolveRequest"));
  std::string key = CV_TRY(reader.string("key"));
  // Points into the request body, which must outlive its use here; the entries are copied into
  // `given` below.
  const Json* values_json = CV_TRY(reader.member("values"));
  if (!values_json->is_object())
    return json_data_error("field `values`: must be a map from text to text");
  std::map<std::string, std::string> given;
  for (auto it = values_json->begin(); it != values_json->end(); ++it) {
    if (it.key().size() > kMaxValueKey)
      return json_data_error("field `values`: every key must be at most 80 characters long");
    if (!it.value().is_string())
      return json_data_error("field `values`: every value must be text");
    if (it.value().get_ref<const std::string&>().size() > kMaxValueText)
      return json_data_error("field `values`: every value must be at most 8192 characters long");
    given.emplace(it.key(), it.value().get<std::string>());
  }
  int64_t public_port = CV_TRY(reader.integer("publicPort", 1024, 65535, "an integer from 1024 to 65535"));

  // 2. The template.
  const Preset* preset = get_preset(key);
  if (!preset || !compatible(key, arch)) return refusal(kTemplateUnavailable);

  // 3. Field values.
  std::map<std::string, std::string> stored;
  // Only the template's own fields are looked up, so unknown keys in the request are ignored and
  // never reach `stored`.
  for (const auto& f : local_fields(*preset)) {
    std::string v;
    // A value that was sent wins even when it is empty: the default fills in only for a key that
    // is absent. Clearing a required field is thus refused rather than replaced by its default.
    if (auto it = given.find(f.key); it != given.end()) v = it->second;
    else if (f.default_value) v = *f.default_value;
    bool checkbox = f.type == "checkbox";
    if (f.required && (is_blank(v) || (checkbox && v != "true")))
      return refusal("Complete the field " + quoted(f.label) + ".");
    // An empty optional value is let through here, although it is not among the options.
    if (!v.empty() && !f.options.empty() &&
        std::none_of(f.options.begin(), f.options.end(), [&](const PresetOption& o) { return o.value == v; }))
      return refusal("Choose an available value for " + quoted(f.label) + ".");
    // Brings checkboxes to the two words render compares with; anything other than "true" or "on",
    // including an empty value, becomes "off".
    if (checkbox) {
      v = (v == "true" || v == "on") ? "on" : "off";
    } else if (!v.empty()) {
      if (auto rule = check_field(f, v); !rule.empty()) return refusal(rule);
    }
    stored[f.key] = v;
  }

  // 4. Checks across fields.
  for (const auto& c : preset->checks) {
    // Stays valid when stored[c.second] adds an entry, because inserting into a std::map does not
    // move its elements. The empty case must be skipped, as find("") matches at 0 in any text.
    // With first "admin" and second "admin123" the request is refused; the reverse is not tested.
    const std::string& first = stored[c.first];
    if (!first.empty() && stored[c.second].find(first) != std::string::npos) return refusal(c.message);
  }

  // 5. Context and HTTP port.
  Context ctx{std::to_string(preset->mem_limit_mb), "127.0.0.1",
              "http://127.0.0.1:" + std::to_string(public_port)};
  // Stays null when the preset has no fixed port and its port field is empty or not a number; a
  // fixed port takes precedence over the field.
  Json http_port = nullptr;
  if (preset->http_port) {
    http_port = *preset->http_port;
  } else if (!preset->http_port_field.empty()) {
    if (auto n = parse_integer(stored[preset->http_port_field])) http_port = *n;
  }

  // 6. Secrets.
  Json secrets = Json::object();
  // Goes through preset->fields, not local_fields, so the repository token is not listed here; it
  // travels in the plan's "git" member. Empty secrets are left out.
  for (const auto& f : preset->fields)
    if (f.secret && !stored[f.key].empty())
      secrets[f.secret_name.empty() ? f.key : f.secret_name] = stored[f.key];

  Json plan = Json::object();
  // 7. Repository templates.
  if (preset->repository) {
    const std::string& repo = stored["LOCAL_REPO"];
    const std::string& branch = stored["LOCAL_BRANCH"];
    if (!repository_url_ok(repo) || !branch_ok(branch)) return refusal(kBadRepository);
    Json git = Json::object();
    git["repoUrl"] = repo;
    git["branch"] = branch;
    git["volumePath"] = preset->volume_path;
    // count tests for the key without adding it. The token field exists only for the private
    // template, so other repository plans carry no "token" member.
    if (stored.count("LOCAL_GIT_TOKEN")) git["token"] = stored["LOCAL_GIT_TOKEN"];
    plan["git"] = std::move(git);
  }

  // 8. The plan, members in their fixed order.
  plan["presetKey"] = preset->key;
  plan["image"] = render(preset->image, stored, ctx);
  Json env = Json::object();
  for (const auto& e : preset->env) {
    int named = 0, empty = 0;
    std::string value = render(e.value, stored, ctx, &named, &empty);
    // Drops a variable only if it names fields and all of them are empty. "{A}:{B}" with A empty
    // and B "x" has named 2 and empty 1 and is kept as ":x"; a fixed text has named 0 and is kept
    // too.
    if (named > 0 && named == empty) continue;
    env[e.name] = std::move(value);
  }
  plan["env"] = std::move(env);
  if (!preset->command.empty()) {
    Json cmd = Json::array();
    // Unlike the environment, a part that renders to nothing is kept as an empty argument, so the
    // positions of the others do not shift.
    for (const auto& part : preset->command) cmd.push_back(render(part, stored, ctx));
    plan["command"] = std::move(cmd);
  }
  plan["secrets"] = std::move(secrets);
  plan["volumePath"] = preset->volume_path;
  plan["cpuLimit"] = number_json(preset->cpu_limit);
  plan["memLimitMb"] = preset->mem_limit_mb;
  plan["httpPort"] = std::move(http_port);
  plan["tcpPorts"] = int_list(preset->tcp_ports);
  plan["udpPorts"] = int_list(preset->udp_ports);
  plan["ownerOnly"] = preset->owner_only;
  return plan;
}

}  // namespace cv::agent
