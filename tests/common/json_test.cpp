/*
 * Turns JSON text into typed values in two steps, a strict parse of the whole text and then a
 * reader that fetches members by name, and checks which step refuses what. Bad syntax, excess
 * nesting and broken UTF-8 carry the syntax code, while repeated keys, wrong types, missing
 * members and integers outside a member's range carry the data code. Messages may name a field or
 * a position but must not quote submitted values. Compact output is checked last, for the order of
 * its keys.
 */
#include <gtest/gtest.h>

#include "common/json.h"

namespace cv {
namespace {

// A record read the way request bodies are: every member typed and required
// unless optional.
struct Probe {
  std::string name;
  uint16_t port = 0;
  // Stays empty both when the member is absent and when it is null; the accepted cases include
  // each.
  std::optional<uint32_t> count;
  bool flag = false;
  int64_t offset = 0;
};

// Each step passes its error up at once, so with several faulty members the first one read here
// decides the message. Members are looked up by name, so their order in the text has no effect,
// and unknown ones such as `extra` are let through.
Result<Probe> read_probe(std::string_view text) {
  Json value = CV_TRY(parse_json_strict(text));
  auto r = CV_TRY(JsonObjectReader::open(value, "struct Probe"));
  Probe p;
  p.name = CV_TRY(r.string("name"));
  p.port = CV_TRY(r.u16("port"));
  // The bounds are inclusive: 4294967295 is stored and 4294967296 is refused. That check keeps the
  // cast to uint32_t below from cutting off high bits.
  auto count = CV_TRY(r.optional_integer("count", 0, 4294967295LL, "u32"));
  if (count) p.count = static_cast<uint32_t>(*count);
  p.flag = CV_TRY(r.boolean("flag"));
  // The bounds span all of int64_t, so they only stop a number held as unsigned, such as
  // 9223372036854775808, one above INT64_MAX. One below INT64_MIN, -9223372036854775809, fits no
  // 64-bit integer, reaches the reader as a float and is refused for its type instead.
  p.offset = CV_TRY(r.integer("offset", INT64_MIN, INT64_MAX, "i64"));
  return p;
}

TEST(StrictJson, ReadsAndRefusesRecords) {
  struct Case {
    std::string text;
    int code;             // 0 = accepted
    std::string message;  // expected message when refused ("" = any)
  };
  // Closes the object, so a case that appends it supplies the opening brace and ends its own part
  // with a comma. Cases that vary `flag` or `offset` are written out whole.
  const std::string ok_rest = R"("flag":true,"offset":-5})";
  // Texts with an embedded NUL are built with an explicit length, because conversion from a plain
  // literal would stop at the NUL and leave the valid `{}`. Literals with bytes such as \xff are
  // not raw strings, which would keep the backslash as text.
  std::vector<Case> cases = {
      {R"({"name":"a","port":80,)" + ok_rest, 0, ""},
      {R"({"name":"a","port":65535,"count":null,)" + ok_rest, 0, ""},
      {R"( {"name":"a","port":0,"count":4294967295,)" + ok_rest + " \n\t", 0, ""},
      {R"({"name":"a","port":80,"flag":true,"offset":-9223372036854775808})", 0, ""},
      {R"({"name":"a","port":80,"extra":[1,{"x":2}],)" + ok_rest, 0, ""},
      // The same key in different objects is not a repetition.
      {R"({"name":"a","port":80,"o":{"name":1,"x":{"name":2}},)" + ok_rest, 0, ""},
      // Repeated keys, at the top or nested, also when spelled with escapes.
      {R"({"name":"a","name":"b","port":80,)" + ok_rest, kJsonDataError, "duplicate field `name`"},
      {R"({"name":"a","port":80,"o":{"k":1,"k":2},)" + ok_rest, kJsonDataError, "duplicate field `k`"},
      {R"({"name":"a","port":80,"arr":[{"z":1,"z":1}],)" + ok_rest, kJsonDataError, "duplicate field `z`"},
      {R"({"name":"a","n\u0061me":"b","port":80,)" + ok_rest, kJsonDataError, "duplicate field `name`"},
      // Wrong types.
      {R"({"name":5,"port":80,)" + ok_rest, kJsonDataError,
       "invalid type for field `name`: integer, expected a string"},
      {R"({"name":"a","port":"80",)" + ok_rest, kJsonDataError,
       "field `port`: invalid type: string, expected u16"},
      {R"({"name":"a","port":80,"flag":1,"offset":0})", kJsonDataError,
       "invalid type for field `flag`: integer, expected a boolean"},
      {R"([1,2])", kJsonDataError, "invalid type: sequence, expected struct Probe"},
      {R"("text")", kJsonDataError, "invalid type: string, expected struct Probe"},
      {R"(null)", kJsonDataError, "invalid type: null, expected struct Probe"},
      // Floats are never integers, not even whole ones.
      {R"({"name":"a","port":80.0,)" + ok_rest, kJsonDataError,
       "field `port`: invalid type: floating point, expected u16"},
      {R"({"name":"a","port":1e2,)" + ok_rest, kJsonDataError,
       "field `port`: invalid type: floating point, expected u16"},
      {R"({"name":"a","port":80,"count":1.5,)" + ok_rest, kJsonDataError,
       "field `count`: invalid type: floating point, expected u32"},
      // Out of range.
      {R"({"name":"a","port":65536,)" + ok_rest, kJsonDataError,
       "field `port`: invalid value: integer, expected u16"},
      {R"({"name":"a","port":-1,)" + ok_rest, kJsonDataError,
       "field `port`: invalid value: integer, expected u16"},
      {R"({"name":"a","port":80,"count":4294967296,)" + ok_rest, kJsonDataError,
       "field `count`: invalid value: integer, expected u32"},
      {R"({"name":"a","port":80,"flag":true,"offset":9223372036854775808})", kJsonDataError,
       "field `offset`: invalid value: integer, expected i64"},
      {R"({"name":"a","port":80,"flag":true,"offset":-9223372036854775809})", kJsonDataError,
       "field `offset`: invalid type: floating point, expected i64"},
      // Missing required members (null is not a value for a required one).
      {R"({"port":80,)" + ok_rest, kJsonDataError, "missing field `name`"},
      {R"({"name":"a",)" + ok_rest, kJsonDataError, "missing field `port`"},
      {R"({"name":null,"port":80,)" + ok_rest, kJsonDataError,
       "invalid type for field `name`: null, expected a string"},
      // Not JSON at all.
      {"", kJsonSyntaxError, ""},
      {"   ", kJsonSyntaxError, ""},
      {R"({"name":"a",)", kJsonSyntaxError, ""},
      {R"({'name':"a"})", kJsonSyntaxError, ""},
      {R"({"name":"a",})", kJsonSyntaxError, ""},
      {R"({/*c*/"name":"a"})", kJsonSyntaxError, ""},
      {R"({"name":"a\u00"})", kJsonSyntaxError, ""},
      {"{\"name\":\"a\nb\"}", kJsonSyntaxError, ""},
      {R"({"port":NaN})", kJsonSyntaxError, ""},
      {R"({"port":012})", kJsonSyntaxError, ""},
      // Invalid UTF-8: a stray byte, an overlong form, a truncated sequence, an
      // encoded surrogate, and a lone surrogate escape.
      {"{\"name\":\"\xff\"}", kJsonSyntaxError, ""},
      {"{\"name\":\"\xc0\xaf\"}", kJsonSyntaxError, ""},
      {"{\"name\":\"\xe2\x82\"}", kJsonSyntaxError, ""},
      {"{\"name\":\"\xed\xa0\x80\"}", kJsonSyntaxError, ""},
      {R"({"name":"\ud800"})", kJsonSyntaxError, ""},
      // Trailing garbage after the value.
      {R"({"name":"a","port":80,)" + ok_rest + "x", kJsonSyntaxError, ""},
      {R"({}{})", kJsonSyntaxError, ""},
      {std::string("{}\0", 3), kJsonSyntaxError, ""},
      {std::string(R"({"name":"a","port":80,)" + ok_rest + std::string("\0", 1) + "garbage"),
       kJsonSyntaxError, ""},
  };
  for (const auto& c : cases) {
    auto r = read_probe(c.text);
    if (c.code == 0) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.ok()) << c.text << " -> " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().code(), c.code) << c.text << " -> " << r.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
    // Messages never echo submitted values (bodies may carry passwords).
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  }
}

TEST(StrictJson, NestingIsBoundedInsteadOfExhaustingTheStack) {
  // Wraps the value 1 in `depth` arrays or objects: depth 2 gives [[1]] or {"a":{"a":1}}. Whatever
  // is opened is closed again, so depth is the only ground for refusing the text.
  auto nested = [](size_t depth, bool objects) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += objects ? "{\"a\":" : "[";
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    // The limit is inclusive, for arrays and objects alike: 128 levels parse and 129 do not.
    EXPECT_TRUE(parse_json_strict(nested(128, objects)).ok());
    // A body well under the 1 MiB limit used to crash the process here.
    for (size_t depth : {129, 300000}) {
      auto r = parse_json_strict(nested(depth, objects));
      ASSERT_FALSE(r.ok()) << depth;
      EXPECT_EQ(r.error().code(), kJsonSyntaxError);
      EXPECT_EQ(r.error().message(), "recursion limit exceeded");
    }
  }
  // Unclosed brackets alone are refused just the same.
  EXPECT_EQ(parse_json_strict(std::string(1 << 20, '[')).error().code(), kJsonSyntaxError);
}

TEST(StrictJson, ValuesAreReadBack) {
  auto r = read_probe(R"({"offset":7,"flag":false,"count":12,"port":443,"name":"caf\u00e9 \ud83d\ude00"})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "caf\xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(r->port, 443);
  EXPECT_EQ(r->count, 12u);
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->offset, 7);
}

TEST(StrictJson, MessagesDoNotEchoValues) {
  auto r = read_probe(R"({"name":"a","port":"secret-password",)" R"("flag":true,"offset":0})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
  // A repeated key is reported by the key alone; both values hold the word that is searched for.
  auto dup = parse_json_strict(R"({"k":"secret","k":"secret"})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message().find("secret"), std::string::npos);
}

TEST(StrictJson, SyntaxErrorsGiveThePositionAndKindOnly) {
  // The reader's library quotes what it read last; these texts end in the middle of
  // a secret or carry a huge number, and neither may come back.
  const std::string secret = "MySecretPass";
  // These 1048512 nines stay below 1 MiB together with the few bytes around them. Their value is
  // far beyond the largest double, so the parser itself refuses it, whereas 18446744073709551616
  // in the u64 test fits a double and gets past the parser.
  const std::string digits((1 << 20) - 64, '9');
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1. In the first text 28 characters precede the 12 of the secret, so the
  // missing quote is noticed at column 41, one past the end. For the numbers the position is that
  // of the last digit: `{"n":` takes 5 bytes, giving 5 + 1048512 = 1048517.
  const std::vector<Case> cases = {
      {R"({"username":"a","password":")" + secret,
       "parse error at line 1, column 41: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {R"({"password":")" + secret + "\\q\"}",
       "parse error at line 1, column 27: syntax error while parsing value - invalid string: "
       "forbidden character after backslash"},
      {R"({"password":")" + secret + "\x01\"}",
       "parse error at line 1, column 26: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
      {R"({"password":)" + secret + "}",
       "parse error at line 1, column 13: syntax error while parsing value - invalid literal"},
      {R"({"password":"x"} )" + secret,
       "parse error at line 1, column 18: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {R"({"n":)" + digits + "}", "number out of range at byte " + std::to_string(5 + digits.size())},
      {R"({"n":-)" + digits + "}", "number out of range at byte " + std::to_string(6 + digits.size())},
  };
  for (const auto& c : cases) {
    auto r = parse_json_strict(c.text);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().code(), kJsonSyntaxError) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().message().find(secret), std::string::npos);
    // Four nines in a row would reveal a quoted piece of the number; the expected positions
    // 1048517 and 1048518 do not contain them.
    EXPECT_EQ(r.error().message().find("9999"), std::string::npos);
  }
}

TEST(StrictJson, U64AndOrderAndCompactOutput) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  std::vector<Case> cases = {
      {R"({"v":0})", true, 0},
      {R"({"v":18446744073709551615})", true, UINT64_MAX},
      {R"({"v":18446744073709551616})", false, 0},
      {R"({"v":-1})", false, 0},
      {R"({"v":1.0})", false, 0},
  };
  for (const auto& c : cases) {
    auto v = parse_json_strict(c.text);
    // Parsing must succeed even for 18446744073709551616, one above UINT64_MAX, so that the
    // refusal comes from u64() with the data code.
    ASSERT_TRUE(v.ok()) << c.text;
    auto r = JsonObjectReader::open(*v, "struct V");
    ASSERT_TRUE(r.ok());
    auto u = r->u64("v");
    EXPECT_EQ(u.ok(), c.ok) << c.text;
    if (c.ok && u.ok()) {
      EXPECT_EQ(*u, c.value);
    }
    if (!u.ok()) {
      EXPECT_EQ(u.error().code(), kJsonDataError);
    }
  }
  // Records keep their member order; assembled maps write keys in byte order.
  auto rec = parse_json_strict(R"({"z": 1, "a": [true, null], "m": "x"})");
  ASSERT_TRUE(rec.ok());
  // The keys z, a, m are not in sorted order, so a writer that sorted them would be noticed.
  EXPECT_EQ(to_compact(*rec), R"({"z":1,"a":[true,null],"m":"x"})");
  // Inserted as z, B, a and written as B, a, z: the bytes are 0x42, 0x61 and 0x7a, so upper case
  // comes before lower case.
  JsonMap map;
  map["z"] = 1;
  map["B"] = 2;
  map["a"] = 3;
  EXPECT_EQ(to_compact(map), R"({"B":2,"a":3,"z":1})");
}

}  // namespace
}  // namespace cv
