/*
 * Checks the JSON value type HVellum::Value: parsing, typed reads, building, both text forms and
 * copying. Indexing gives a handle into the parent value: reading through it never adds a member,
 * while writing through it changes the parent. Reads that find nothing suitable return a neutral
 * default instead of failing, and the getters with an output argument return false and leave it
 * alone. Where the output must be valid for others too, nlohmann's ordered_json parses it a second
 * time, so that an error shared by Value's own writer and parser can't hide.
 */
#include "HVellum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

using HVellum::Value;
using Ref = nlohmann::ordered_json;

namespace {
Ref Reparse(const std::string& text) { return Ref::parse(text); }  // throws on invalid JSON
}  // namespace

TEST(Vellum, TextThatDoesNotParseReadsAsMissing) {
  // Each text breaks in another way: nothing at all, an unclosed object, a trailing comma, a cut
  // literal, a missing colon, an unclosed array. The constructor doesn't report the error; the
  // value just reads as if it had no members. Only Parse returns false and leaves a message.
  for (const char* bad : {"", "{", "{\"a\":1,}", "nul", "{\"a\" 1}", "[1,2"}) {
    Value v(bad);
    EXPECT_TRUE(v["a"].IsEmpty()) << bad;
    EXPECT_EQ(v["a"].JsonValueToNumber(), 0) << bad;
    EXPECT_EQ(v["a"]["b"].JsonValueToString(), "") << bad;
    EXPECT_FALSE(v["a"].JsonValueToBool()) << bad;
    EXPECT_EQ(v.GetArraySize(), 0u) << bad;
    EXPECT_FALSE(v.IsObject()) << bad;
    Value p;
    EXPECT_FALSE(p.Parse(bad)) << bad;
    EXPECT_FALSE(p.GetErrMsg().empty()) << bad;
  }
  Value nullText(static_cast<const char*>(nullptr));
  EXPECT_TRUE(nullText["x"].IsEmpty());
}

// Parse replaces the content only on success. After the failed call "a" is still 1; the later good
// text replaces the whole value instead of merging, so "a" is gone, and the old error message is
// cleared.
TEST(Vellum, FailedParseKeepsTheValue) {
  Value v("{\"a\":1}");
  ASSERT_FALSE(v.Parse("{broken"));
  EXPECT_EQ(v["a"].JsonValueToNumber(), 1);
  ASSERT_TRUE(v.Parse("{\"b\":2}"));
  EXPECT_TRUE(v.GetErrMsg().empty());
  EXPECT_TRUE(v["a"].IsEmpty());
  EXPECT_EQ(v["b"].JsonValueToNumber(), 2);
}

TEST(Vellum, ReadingMissingMembersCreatesNothing) {
  Value v("{\"a\":{\"b\":1}}");
  // The text is taken before the reads and compared after them, because a lookup that inserted
  // null members, as operator[] does on a non-const nlohmann object, would show up only there.
  const std::string before = v.ToString();
  EXPECT_TRUE(v["x"].IsEmpty());
  EXPECT_TRUE(v["a"]["y"]["z"].IsEmpty());
  // A number used as index on an object finds nothing and reads as 0.
  EXPECT_EQ(v["a"][3].JsonValueToNumber(), 0);
  EXPECT_TRUE(v.IsNull("x"));
  std::string s = "kept";
  EXPECT_FALSE(v.Get("x", s));
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(v["x"].ToString(), "null");
  EXPECT_EQ(v.ToString(), before);
}

TEST(Vellum, MembersKeepInsertionOrder) {
  Value v;
  std::string name = "n";
  int one = 1;
  bool yes = true;
  // The adders take a pointer and choose the JSON type from what it points to: text, number or
  // true/false.
  v.AddJsonValue("zeta", &name);
  v.AddJsonValue("alpha", &one);
  v.AddJsonValue("mid", &yes);
  EXPECT_EQ(v.ToString(), R"({"zeta":"n","alpha":1,"mid":true})");
  // Replacing keeps the place; deleting and adding again moves to the end.
  int two = 2;
  v.AddJsonValue("zeta", &two);
  EXPECT_EQ(v.ToString(), R"({"zeta":2,"alpha":1,"mid":true})");
  v.Delete("zeta");
  v.AddJsonValue("zeta", &name);
  EXPECT_EQ(v.ToString(), R"({"alpha":1,"mid":true,"zeta":"n"})");
  // Parsed texts keep their order too.
  Value p(R"({"b":1,"a":2,"c":3})");
  EXPECT_EQ(p.ToString(), R"({"b":1,"a":2,"c":3})");
}

// The extremes catch a detour through double, which has 53 bits of precision: the largest signed
// and unsigned values would come back rounded.
TEST(Vellum, SixtyFourBitIntegersSurvive) {
  const int64_t lo = std::numeric_limits<int64_t>::min();
  const int64_t hi = std::numeric_limits<int64_t>::max();
  const uint64_t uhi = std::numeric_limits<uint64_t>::max();
  const uint64_t pointerLike = 0x00007f12345678f0ULL;
  Value v;
  v.AddJsonValue("lo", &lo);
  v.AddJsonValue("hi", &hi);
  v.AddJsonValue("uhi", &uhi);
  v.AddJsonValue("ptr", &pointerLike);
  const long long qt64 = -5000000000LL;
  // This one is passed by value, unlike the pointers above. It lies outside the 32-bit range, so a
  // narrowing overload would change it.
  v.AddJsonValue("qt64", qt64);
  Value back(v.ToString());
  EXPECT_EQ(back["lo"].JsonValueToNumber(), lo);
  EXPECT_EQ(back["hi"].JsonValueToNumber(), hi);
  // The number is read through the same call as the signed ones, so the cast is needed to get the
  // full unsigned value back.
  EXPECT_EQ(static_cast<uint64_t>(back["uhi"].JsonValueToNumber()), uhi);
  EXPECT_EQ(static_cast<uint64_t>(back["ptr"].JsonValueToNumber()), pointerLike);
  EXPECT_EQ(back["qt64"].JsonValueToNumber(), qt64);
  Ref r = Reparse(v.ToString());
  EXPECT_EQ(r["uhi"].get<uint64_t>(), uhi);
  EXPECT_EQ(r["lo"].get<int64_t>(), lo);
  // A real reads as its integer part.
  Value real(R"({"scaleW":1.75,"neg":-2.5,"big":1e300})");
  EXPECT_EQ(real["scaleW"].JsonValueToNumber(), 1);
  EXPECT_EQ(real["neg"].JsonValueToNumber(), -2);
  EXPECT_EQ(real["big"].JsonValueToNumber(), hi);
  EXPECT_DOUBLE_EQ(real["scaleW"].JsonValueToDouble(), 1.75);
}

TEST(Vellum, InvalidUtf8IsReplacedNotThrown) {
  // A masked user name cut inside a multi-byte character.
  const std::string cut = std::string("user\xE5\xBC") + "";
  Value v;
  v.AddJsonValue("name", &cut);
  std::string text = v.ToString();
  Ref r = Reparse(text);
  EXPECT_EQ(r["name"].get<std::string>(), "user\xEF\xBF\xBD");
  // The same bytes arriving inside a text to parse.
  Value p(std::string("{\"name\":\"a\xFF" "b\",\"n\":1}"));
  EXPECT_EQ(p["n"].JsonValueToNumber(), 1);
  EXPECT_EQ(p["name"].JsonValueToString(), "a\xEF\xBF\xBD" "b");
  // Surrogate halves and overlong forms are invalid as well.
  Value q(std::string("{\"s\":\"\xED\xA0\x80\xC0\xAF\"}"));
  EXPECT_TRUE(q.IsObject());
  EXPECT_NO_THROW(Reparse(q.ToString()));
  // Well-formed text passes unchanged.
  Value ok("{\"s\":\"尝试连接\"}");
  EXPECT_EQ(ok["s"].JsonValueToString(), "尝试连接");
}

TEST(Vellum, WritesThroughHandlesActOnTheParent) {
  Value v;
  // "cfg" doesn't exist yet; the write through the handle creates it as an object, whereas a mere
  // read would not.
  v["cfg"].AddJsonValue("mode", 3);
  v.AddEmptySubArray("list");
  Value item;
  item.AddJsonValue("id", std::string("x"));
  // Add stores a copy. The same item goes in twice, and changing the second element to "y" leaves
  // the first at "x".
  v["list"].Add(item);
  v["list"].Add(item);
  v["list"][1].AddJsonValue("id", std::string("y"));
  EXPECT_EQ(v.ToString(), R"({"cfg":{"mode":3},"list":[{"id":"x"},{"id":"y"}]})");
  EXPECT_EQ(v["list"].GetArraySize(), 2u);
  EXPECT_EQ(v["list"][1u]["id"].JsonValueToString(), "y");
  // Assigning to a handle writes the member.
  v["cfg"] = Value(R"({"mode":4})");
  EXPECT_EQ(v["cfg"]["mode"].JsonValueToNumber(), 4);
  // A value that is not an object takes no member.
  v["cfg"]["mode"].AddJsonValue("x", 1);
  EXPECT_EQ(v["cfg"].ToString(), R"({"mode":4})");
}

TEST(Vellum, CopiesAreDeepAndUnwrappingWorks) {
  Value root(R"({"vms":[{"n":1}],"share_space_user_config":{"a":1,"b":[2]}})");
  // A new Value made from a handle is a separate deep copy: setting "n" to 9 in it leaves the 1 in
  // root.
  Value vms = root["vms"];
  vms[0].AddJsonValue("n", 9);
  EXPECT_EQ(root["vms"][0]["n"].JsonValueToNumber(), 1);
  EXPECT_EQ(vms[0]["n"].JsonValueToNumber(), 9);
  Value stored;
  stored = root["vms"];
  EXPECT_EQ(stored.GetArraySize(), 1u);
  Value moved = std::move(root["vms"]);
  EXPECT_EQ(root["vms"].GetArraySize(), 1u);  // moving from a handle copies
  EXPECT_EQ(moved.GetArraySize(), 1u);

  // The source lies inside the value being replaced, so its content has to be secured before the
  // old tree is released.
  root = root["share_space_user_config"];
  EXPECT_EQ(root.ToString(), R"({"a":1,"b":[2]})");
  // The handle is taken while "b" holds one element. After root gets new content the same
  // reference shows the new array with two, so it looks the member up again instead of keeping the
  // old one.
  Value& b = root["b"];
  root = Value(R"({"b":[5,6]})");
  EXPECT_EQ(b.GetArraySize(), 2u);  // handles follow the value they belong to
}

TEST(Vellum, TypedReadsAndGetters) {
  Value v(R"({"s":"text","i":42,"f":2.5,"t":true,"n":null,"o":{},"a":[1],"big":5000000000,"neg":-3})");
  struct Row {
    const char* key;
    bool asBool;
    int64_t asNumber;
    const char* asString;
  };
  // Conversions are narrow on purpose of the type: a non-zero number is true, but text is never
  // true, and true reads as 0 when asked for a number. Objects and arrays give an empty text here,
  // not their JSON.
  const Row rows[] = {
      {"s", false, 0, "text"}, {"i", true, 42, "42"}, {"f", true, 2, "2.5"}, {"t", true, 0, "true"},
      {"n", false, 0, ""},     {"o", false, 0, ""},   {"a", false, 0, ""},   {"missing", false, 0, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(v[r.key].JsonValueToBool(), r.asBool) << r.key;
    EXPECT_EQ(v[r.key].JsonValueToNumber(), r.asNumber) << r.key;
    EXPECT_EQ(v[r.key].JsonValueToString(), r.asString) << r.key;
  }
  EXPECT_TRUE(v["n"].IsEmpty());
  EXPECT_FALSE(v["s"].IsEmpty());
  EXPECT_TRUE(v.IsNull("n"));
  EXPECT_FALSE(v.IsNull("o"));
  EXPECT_TRUE(v["s"].IsString());
  EXPECT_TRUE(v["i"].IsNumber());
  EXPECT_TRUE(v["t"].IsBool());
  EXPECT_TRUE(v["o"].IsObject());
  EXPECT_TRUE(v["a"].IsArray());

  int i = -1;
  EXPECT_TRUE(v.GetJsonValue("i", i));
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(v.GetJsonValue("neg", i));
  EXPECT_EQ(i, -3);
  // The output starts at -1 so that a write would be seen. Unlike JsonValueToNumber, this getter
  // doesn't convert: 2.5 is refused instead of cut to 2, and 5000000000 is refused because it
  // doesn't fit an int.
  i = -1;
  for (const char* k : {"s", "f", "t", "big", "missing"}) {
    EXPECT_FALSE(v.GetJsonValue(k, i)) << k;
    EXPECT_EQ(i, -1) << k;
  }
  bool b = false;
  EXPECT_TRUE(v.GetJsonValue("t", b));
  EXPECT_TRUE(b);
  b = false;
  // 42 is refused as a bool although JsonValueToBool reads it as true.
  EXPECT_FALSE(v.GetJsonValue("i", b));
  EXPECT_FALSE(b);
  std::string s;
  EXPECT_TRUE(v.Get("s", s));
  EXPECT_EQ(s, "text");
  s = "kept";
  EXPECT_FALSE(v.Get("i", s));
  EXPECT_EQ(s, "kept");
}

TEST(Vellum, AddersCoverEveryType) {
  Value v;
  const std::string str = "a\\b\"c\n";
  const bool f = false;
  const double dbl = 0.1;
  const int neg = -7;
  // Larger than the biggest int (2147483647); stored through a signed 32-bit type it would come
  // out as -294967296.
  const unsigned int u = 4000000000u;
  const char* cstr = "c";
  v.AddJsonValue("str", &str);
  v.AddJsonValue("bool", &f);
  v.AddJsonValue("dbl", &dbl);
  v.AddJsonValue("int", &neg);
  v.AddJsonValue("uint", &u);
  v.AddJsonValue("cstr", cstr);
  // A null pointer adds no member at all, not a null one, as the contains check below shows.
  v.AddJsonValue("nullptr", static_cast<const int*>(nullptr));
  Value nested;
  nested.AddJsonValue("k", 1);
  v.Add("nested", nested);
  v.AddEmptySubObject("obj");
  Ref r = Reparse(v.ToString());
  EXPECT_EQ(r["str"].get<std::string>(), str);
  EXPECT_EQ(r["bool"].get<bool>(), false);
  EXPECT_DOUBLE_EQ(r["dbl"].get<double>(), 0.1);
  EXPECT_EQ(r["int"].get<int>(), -7);
  EXPECT_EQ(r["uint"].get<uint64_t>(), 4000000000u);
  EXPECT_EQ(r["cstr"].get<std::string>(), "c");
  EXPECT_FALSE(r.contains("nullptr"));
  EXPECT_EQ(r["nested"]["k"].get<int>(), 1);
  EXPECT_TRUE(r["obj"].is_object());
  // The text in "str" ends in a line break, which must appear escaped, so the compact form stays
  // on one line.
  EXPECT_EQ(v.ToString().find('\n'), std::string::npos);
}

TEST(Vellum, StyledTextReadsBackToTheSameValue) {
  // The raw literal holds doubled backslashes, which JSON reads as single ones. The number is the
  // largest unsigned 64-bit value, and both must survive the styled form.
  Value v(R"({"path":"C:\\dir\\file","list":[1,{"x":null}],"u":18446744073709551615})");
  std::string styled = v.ToStyledString();
  EXPECT_NE(styled.find('\n'), std::string::npos);
  Value back(styled);
  EXPECT_EQ(back.ToString(), v.ToString());
  EXPECT_EQ(back["path"].JsonValueToString(), "C:\\dir\\file");
  EXPECT_EQ(Value().ToString(), "{}");
}

TEST(Vellum, DeepNestingIsRefused) {
  // A parser that recurses for each bracket could exhaust the stack on 100000 levels, so Parse has
  // to refuse the text although its brackets match. 100 levels must still pass.
  std::string deep(100000, '[');
  Value v;
  EXPECT_FALSE(v.Parse(deep + std::string(100000, ']')));
  std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(v.Parse(fine));
}

// Quotes, backslashes and control characters in keys and texts survive both
// text forms and a parse back (header values with backslashes, Windows paths).
TEST(Vellum, EscapedKeysAndTextsSurviveTheRoundTrip) {
  // The explicit length 10 keeps the NUL and the text after it; without it the string would end at
  // "nul".
  const std::string texts[] = {
      "say \"hi\"", "C:\\Program Files\\x", "line\nbreak\ttab\rret", std::string("nul\0inside", 10),
      "\x01\x1f control", "back\\\"slash-quote", "/slashes/", "\\",
  };
  Value v;
  int i = 0;
  for (const auto& t : texts) {
    // The running number keeps the keys distinct even where the text is cut. The fourth key is
    // passed as a C text and so ends at the NUL as "k3nul", while its value keeps all ten bytes.
    std::string key = "k" + std::to_string(i++) + t;
    v.AddJsonValue(key.c_str(), t);
  }
  for (const std::string& text : {v.ToString(), v.ToStyledString()}) {
    Ref ref = Reparse(text);  // valid JSON for another parser too
    Value back;
    ASSERT_TRUE(back.Parse(text)) << text;
    // Restarted for each text form so that the same keys are built again.
    i = 0;
    for (const auto& t : texts) {
      std::string key = "k" + std::to_string(i++) + t;
      std::string got;
      // Keys are C texts: the part before a NUL is the key that was added.
      std::string ckey = key.substr(0, key.find('\0'));
      ASSERT_TRUE(back.Get(ckey, got)) << ckey;
      EXPECT_EQ(got, t) << ckey;
      EXPECT_EQ(ref[ckey].get<std::string>(), t);
    }
  }
}

// Deleting and re-adding a member moves it to the end (how masked values are written).
TEST(Vellum, DeleteThenAddMovesTheMemberToTheEnd) {
  Value v;
  v.AddJsonValue("a", 1);
  v.AddJsonValue("token_id", "secret");
  v.AddJsonValue("c", 3);
  v.Delete("token_id");
  // Delete comes first because adding over an existing "token_id" would leave it between "a" and
  // "c".
  v.AddJsonValue("token_id", "**MASKED LENGTH:6**");
  EXPECT_EQ(v.ToString(), "{\"a\":1,\"c\":3,\"token_id\":\"**MASKED LENGTH:6**\"}");
  v.AddJsonValue("a", 5);  // a replaced member keeps its place
  EXPECT_EQ(v.ToString(), "{\"a\":5,\"c\":3,\"token_id\":\"**MASKED LENGTH:6**\"}");
}
