#include "text/yaml_anchors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/yaml.hpp"

namespace zarn::yaml {
namespace {

TEST(YamlTextMarks, FindsEveryAliasNameAndBoundsTheMarks) {
  // Names after "*" wherever they stand (a comment, a quoted text too);
  // "*" without a name ("*.example.com") is none.
  const TextMarks marks("a: &x 1\nb: [*x, '*quoted']\nc: DOMAIN,*.example.com # *comment\nd: &yy 2\n");
  for (const char* name : {"x", "quoted", "comment"}) EXPECT_TRUE(marks.may_alias(name)) << name;
  int wrong = 0;
  for (int i = 0; i < 200; ++i) wrong += marks.may_alias("absent" + std::to_string(i)) ? 1 : 0;
  EXPECT_LT(wrong, 20);  // two bits a name of at least 64: rarely wrong
  EXPECT_EQ(marks.mark_bound(), anchor_mark_bytes(1) + anchor_mark_bytes(2));

  const TextMarks none("a: &x 1\nb: 'a * b'\n");
  EXPECT_FALSE(none.may_alias("x"));
  EXPECT_FALSE(may_have_alias("a: &x 1\nb: 'a * b'\nc: *.example\n"));
  EXPECT_TRUE(may_have_alias("b: [*x]"));
}

TEST(YamlTextMarks, AnchorNamesAreWhatTheScanReads) {
  // The scan takes a name to be letters, digits, "_" and "-", as libyaml
  // does: a name with anything else is no YAML, so never missed by it.
  for (const char* text : {"a: &x.y 1\nb: *x.y\n", "a: &x/y 1\n", "a: &x\xC3\xA9 1\n"}) {
    EXPECT_FALSE(read_yaml(text).ok()) << text;
  }
  auto doc = read_yaml("a: &x-_9Z 1\nb: *x-_9Z\nc: {k: *x-_9Z}\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root.dump(), R"({"a":1,"b":1,"c":{"k":1}})");
}

TEST(YamlAliases, ReadAgainAsTheyWereWritten) {
  struct Case {
    const char* text;
    const char* want;  // the document as JSON; or the start of the error
    bool ok = true;
  } cases[] = {
      // Nested anchors share their events; each alias is the value as it
      // was written.
      {"a: &o [&i [x], y]\nb: *o\nc: *i\n", R"({"a":[["x"],"y"],"b":[["x"],"y"],"c":["x"]})"},
      // An alias inside a kept value names the anchor as it was then.
      {"a: &x 1\nb: &y [*x, *x]\nc: &x 2\nd: *y\ne: *x\n", R"({"a":1,"b":[1,1],"c":2,"d":[1,1],"e":2})"},
      {"a: &x 1\nb: &x [2]\nc: &x {k: 3}\nd: *x\n", R"({"a":1,"b":[2],"c":{"k":3},"d":{"k":3}})"},
      // Merges inside a value read again, and merging an alias.
      {"b: &b {k: 1}\nc: &c {m: 2, <<: *b}\nx: *c\ny: {<<: *c, k: 0}\n",
       R"({"b":{"k":1},"c":{"m":2,"k":1},"x":{"m":2,"k":1},"y":{"k":0,"m":2}})"},
      // Keys are texts, also through an alias.
      {"a: &k key\nb: {*k : v}\nc: &n 0x10\nd: {*n : v}\n",
       R"({"a":"key","b":{"key":"v"},"c":16,"d":{"0x10":"v"}})"},
      {"a: &m {k: 1}\nb: {*m : v}\n", "第 2 行: 不支持以集合作为 YAML 键", false},
      {"a: [*x]\n", "第 1 行: 未定义的别名 *x", false},
      // As in the core, a name stands for the anchor written last: one
      // nested in a node of the same name outlives it; an alias inside its
      // own anchor's value is refused, also when the name had a value before.
      {"a: &d {p: &d 1}\nb: *d\n", R"({"a":{"p":1},"b":1})"},
      {"a: &d [&e {k: &d 1}, *d]\nb: *d\nc: *e\n", R"({"a":[{"k":1},1],"b":1,"c":{"k":1}})"},
      {"a: &x [*x]\n", "第 1 行: 别名 *x 在锚点 &x 自己的值里", false},
      {"a: &x 0\nb: &x {k: [*x]}\n", "第 2 行: 别名 *x 在锚点 &x 自己的值里", false},
      {"a: &x {k: &x 0, m: *x}\n", R"({"a":{"k":0,"m":0}})"},
      // Quoted, block and typed scalars come back as they were read.
      {"a: &q \"1\"\nb: &l |\n  two\n  lines\nc: &t true\nd: [*q, *l, *t]\n",
       R"({"a":"1","b":"two\nlines\n","c":true,"d":["1","two\nlines\n",true]})"},
      {"a: &e\nb: *e\nc: &f ''\nd: *f\n", R"({"a":null,"b":null,"c":"","d":""})"},
      // A name seen only in a comment or a quoted text keeps its anchor for
      // nothing; the document reads the same.
      {"a: &x 1\nb: '*x' # *x\n", R"({"a":1,"b":"*x"})"},
  };
  for (const Case& c : cases) {
    auto doc = read_yaml(c.text);
    if (!c.ok) {
      ASSERT_FALSE(doc.ok()) << c.text;
      EXPECT_EQ(doc.error().rfind(c.want, 0), 0u) << c.text << doc.error();
      continue;
    }
    ASSERT_TRUE(doc.ok()) << c.text << doc.error();
    EXPECT_EQ(doc->root.dump(), c.want) << c.text;
  }
}

TEST(YamlAliases, WhatAReadKeepsAppliesWhereTheAliasStands) {
  // An anchor in a part the read does not keep is read again where an
  // alias of it is kept.
  ReadOptions groups;
  groups.keys = {"proxy-groups"};
  auto doc = read_yaml("x: &all [a, b]\nproxy-groups:\n  - {name: G, proxies: *all}\n", groups);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root.dump(), R"({"proxy-groups":[{"name":"G","proxies":["a","b"]}]})");

  // A node kept by name only in the list is whole where it is aliased.
  ReadOptions names;
  names.keys = {"proxies", "proxy-groups"};
  names.item_keys = {{"proxies", {"name"}}};
  doc = read_yaml("proxies:\n  - &n {name: a, server: s}\nproxy-groups:\n  - {name: G, x: *n}\n  - *n\n",
                  names);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root.dump(),
            R"({"proxies":[{"name":"a"}],"proxy-groups":[{"name":"G","x":{"name":"a","server":"s"}},)"
            R"({"name":"a","server":"s"}]})");
  // And an alias in the list is filtered as the list's own items are.
  doc = read_yaml("x: &n {name: a, server: s}\nproxies: [*n, {name: b, type: ss}]\n", names);
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->root["proxies"].dump(), R"([{"name":"a"},{"name":"b"}])");

  // A root list given by an alias goes to its sink item by item.
  std::vector<std::string> seen;
  ReadOptions sink;
  sink.keys = {"proxy-groups"};
  sink.item_sinks.emplace_back("proxy-groups", [&](json::OrderedJson&& item) -> Result<void> {
    seen.push_back(item.value("name", ""));
    return {};
  });
  ASSERT_TRUE(read_yaml("x: &l [{name: A}, {name: B}]\nproxy-groups: *l\n", sink).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
}

TEST(YamlAliases, SpansAreWhereTheTextIs) {
  // An alias has the span of its "*name"; what it stands for has none.
  ReadOptions options;
  options.keys = {"rules"};
  options.spans = {{"rules", "*"}, {"x", "*"}};
  const std::string text = "l: &l [A, B]\nrules: [*r1, C]\nx: *l\n";
  auto doc = read_yaml("r: &r1 A\n" + text, options);
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_EQ(doc->spans.size(), 2u);
  EXPECT_TRUE(doc->spans[0].alias);
  EXPECT_EQ(doc->spans[0].begin, std::string("r: &r1 A\nl: &l [A, B]\nrules: [").size());
  EXPECT_EQ(doc->spans[0].end - doc->spans[0].begin, 3u);
  EXPECT_FALSE(doc->spans[1].alias);
  EXPECT_EQ(doc->root["rules"].dump(), R"(["A","C"])");
}

TEST(YamlAliases, DepthCountsWhereTheAliasStands) {
  const std::string deep = std::string(kMaxDepth - 2, '[') + std::string(kMaxDepth - 2, ']');
  EXPECT_TRUE(read_yaml("a: &d " + deep + "\nb: *d\n").ok());
  auto doc = read_yaml("a: &d " + deep + "\nb: [[*d]]\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error(), "YAML 嵌套层数超出上限");
}

}  // namespace
}  // namespace zarn::yaml
