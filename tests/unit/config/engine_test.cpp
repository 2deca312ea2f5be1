/*
 * Tests the generator that turns subscription text and HelperSettings, plus an optional controller
 * secret, into the final configuration text. Most cases either compare the whole output, or the
 * part from "rules:" on, with golden files under ZARN_TEST_DATA_DIR, or count lines in it. They
 * check that header keys the daemon owns replace the subscription's, that subscription lines are
 * sorted into the rules or the body, that regenerating from a stored output settles after one
 * round, that settings rules with control or break characters are dropped, and that every
 * line-break form becomes LF. The helpers read golden files and count matching lines so each test
 * can check a few chosen lines.
 */
#include "config/engine.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/rules.hpp"
#include "config/settings.hpp"
#include "support/text.hpp"
#include "text/utf8.hpp"

#ifndef ZARN_TEST_DATA_DIR
#error "ZARN_TEST_DATA_DIR must name tests/unit (set by tests/unit/CMakeLists.txt)"
#endif

namespace zarn::config {
namespace {

using namespace std::string_literals;

// Reads in binary mode so CR LF bytes in a golden file reach the comparison unchanged. If the file
// does not open, the buffer iterators read nothing and an empty string comes back, so the caller's
// EXPECT_EQ fails with a readable diff.
std::string read_golden(const std::string& name) {
  const std::string path = std::string(ZARN_TEST_DATA_DIR) + "/config/golden/" + name;
  std::ifstream in(path, std::ios::binary);
  // EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions that return
  // void.
  EXPECT_TRUE(in.good()) << "missing golden file " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Settings that add no rules of their own: the output shows the header and
// the subscription's rules only.
HelperSettings bare_settings() {
  // Starts from the defaults and turns off the two blocking switches and both rule lists, so the
  // goldens depend only on the header fields a case sets.
  HelperSettings s = default_helper_settings();
  s.block_quic = false;
  s.block_dot = false;
  s.prepend_rules.clear();
  s.append_rules.clear();
  return s;
}

// Lines of `text` that start at column 0 with `key`.
int count_top_level(std::string_view text, std::string_view key) {
  int n = 0;
  // The match is on the raw line, so an indented child key never counts; the key should carry its
  // colon so that "rules:" does not also count "rules-x:".
  for (std::string_view line : text::lines(text)) n += line.starts_with(key) ? 1 : 0;
  return n;
}

// Counts whole-line matches, so a rule is looked for in its item form, e.g. "  -
// DOMAIN,keep.example,DIRECT".
int count_lines_equal(std::string_view text, std::string_view want) {
  int n = 0;
  for (std::string_view line : text::lines(text)) n += line == want ? 1 : 0;
  return n;
}

// Rewrites every LF in text as CR LF, used to feed the generator Windows-style input.
std::string to_crlf(std::string_view text) { return testing_support::with_breaks(text, "\r\n"); }

// One golden per header variant; each row sets several header fields at once, and the golden's
// name goes in the failure message so a failing row can be identified.
TEST(EngineHeader, GoldenVariants) {
  struct Case {
    const char* golden;
    TunMode tun;
    TunStack stack;
    RoutingMode routing;
    std::uint16_t port;
    bool ipv6;
    bool china;
  };
  const Case cases[] = {
      {"header_enhanced.yaml", TunMode::kEnhanced, TunStack::kMips, RoutingMode::kRule, 7893,
       false, true},
      // Enhanced mode keeps tun disabled even with IPv6 on.
      {"header_enhanced_ipv6_short_filter.yaml", TunMode::kEnhanced, TunStack::kMips,
       RoutingMode::kRule, 7893, true, false},
      {"header_tun_ipv6.yaml", TunMode::kTun, TunStack::kSystem, RoutingMode::kGlobal, 7777, true,
       false},
      {"header_mixed.yaml", TunMode::kMixed, TunStack::kGvisor, RoutingMode::kDirect, 7893, false,
       true},
  };
  // Settings are rebuilt from bare_settings on each pass so only the six fields in the row differ
  // from the baseline.
  for (const Case& c : cases) {
    HelperSettings s = bare_settings();
    s.tun_mode = c.tun;
    s.tun_stack = c.stack;
    s.routing_mode = c.routing;
    s.lan_port = c.port;
    s.enable_ipv6 = c.ipv6;
    s.fake_ip_bypass_china = c.china;
    // Empty subscription: header, "rules:", the DIRECT catch-all, one LF.
    EXPECT_EQ(generate_mihomo_config("", s), read_golden(c.golden)) << c.golden;
  }
}

// Default settings plus a prepend list that holds a plain rule, a #-led entry and an entry already
// in item form with outer spaces, so the golden pins how each such entry is written into the
// rules.
TEST(EngineGolden, FullSubscription) {
  HelperSettings s = default_helper_settings();
  s.prepend_rules = {"DOMAIN-SUFFIX,example-cdn.com,DIRECT", "# 注释", "  - DOMAIN-SUFFIX,lan,DIRECT "};
  s.append_rules = {"GEOIP,CN,DIRECT", "MATCH,Proxy"};
  const std::string sub = read_golden("subscription.yaml");
  const std::string want = read_golden("config_full.yaml");
  // The second call feeds the same subscription with CR LF breaks; both calls must give the
  // identical LF-only golden.
  EXPECT_EQ(generate_mihomo_config(sub, s), want);
  // CR LF in, LF out, same bytes otherwise.
  EXPECT_EQ(generate_mihomo_config(to_crlf(sub), s), want);
}

// A subscription whose sequence items sit at column 0 under their keys; with DoT blocking and one
// append rule, everything from "rules:" on must match its golden.
TEST(EngineGolden, ColumnZeroSequencesStayInTheirBlock) {
  HelperSettings s = bare_settings();
  s.block_dot = true;
  s.append_rules = {"GEOIP,CN,DIRECT"};
  const std::string out = generate_mihomo_config(read_golden("subscription_column0.yaml"), s);
  // Searching for "\nrules:\n" finds the rules key at the start of a line after the header; the +1
  // below makes the substring start at "rules:" itself.
  const std::size_t rules_at = out.find("\nrules:\n");
  ASSERT_NE(rules_at, std::string::npos);
  EXPECT_EQ(out.substr(rules_at + 1), read_golden("rules_column0.yaml"));
}

// The subscription sets keys the daemon owns, a few it drops, and nested copies of such names
// inside a proxy entry.
TEST(EngineHeader, SubscriptionKeysTheDaemonOwnsAreReplaced) {
  const std::string sub =
      "port: 1\nmixed-port: 2\nsecret: abc\nipv6: true\nrouting-mark: 6666\n"
      "external-controller-tls: 0.0.0.0:9443\ngeo-update-interval: 1\n"
      "dns:\n  enable: false\n  listen: 0.0.0.0:53\n"
      "tun:\n  enable: true\n  stack: system\n"
      "geox-url:\n  mmdb: http://bad.example/Country.mmdb\n"
      "prepend-rules:\n  - DOMAIN,x,DIRECT\n"
      "append-rules:\n  - DOMAIN,y,DIRECT\n"
      "proxies:\n  - {name: a, type: ss, port: 1, external-controller: keep-me}\n";
  const std::string out = generate_mihomo_config(sub, bare_settings());
  // Each of these appears once because the header writes it and the subscription's copy is
  // removed; "rules:" appears once because all rule sections are merged.
  for (std::string_view key : {"port:", "mixed-port:", "secret:", "ipv6:", "dns:", "tun:",
                               "geox-url:", "geo-update-interval:", "rules:"}) {
    EXPECT_EQ(count_top_level(out, key), 1) << key;
  }
  for (std::string_view gone : {"routing-mark", "external-controller-tls", "prepend-rules",
                                "append-rules", "DOMAIN,x", "DOMAIN,y", "bad.example",
                                "listen: 0.0.0.0:53"}) {
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
  }
  // The same key inside a kept section is not the daemon's.
  EXPECT_NE(out.find("  - {name: a, type: ss, port: 1, external-controller: keep-me}"),
            std::string::npos);
}

// Where each kind of subscription line ends up: a table of small inputs
// and the text after the header.
TEST(EngineSplit, LinesGoToRulesBodyOrNowhere) {
  // Each row holds a small subscription and the exact text expected from "rules:" to the end. For
  // example, "rules:\n - A,1\nx: 1\nrules:\n - B,2" gathers A,1 and B,2 under one "rules:",
  // re-indented to two spaces, appends "  - MATCH,DIRECT", and then carries on with the body line
  // "x: 1".
  struct Case {
    const char* name;
    std::string sub;
    std::string want;  // output from "rules:" on
  };
  const Case cases[] = {
      {"inline flow value after rules: is read as YAML",
       "rules: ['DOMAIN,a,DIRECT', \"DOMAIN,b,DIRECT\"]\nproxies: []",
       "rules:\n  - DOMAIN,a,DIRECT\n  - DOMAIN,b,DIRECT\n  - MATCH,DIRECT\nproxies: []"},
      {"an owned key's indented lines are its value and go with it",
       "port: 7890\n  stray: 1\nproxies: []\nsecret:\n  abc\nhosts: {}",
       "rules:\n  - MATCH,DIRECT\nproxies: []\nhosts: {}"},
      {"prefix test needs the colon", "ports: 1\nrules-extra: 2\ndns-x: 3",
       "rules:\n  - MATCH,DIRECT\nports: 1\nrules-extra: 2\ndns-x: 3"},
      {"skipped block ends at the next top-level key",
       "dns:\n  enable: true\n\n  ipv6: true\nhosts:\n  a: 1.2.3.4",
       "rules:\n  - MATCH,DIRECT\nhosts:\n  a: 1.2.3.4"},
      {"tab-indented rule lines are rules", "rules:\n\t- DOMAIN,a,DIRECT\nx: 1",
       "rules:\n  - DOMAIN,a,DIRECT\n  - MATCH,DIRECT\nx: 1"},
      {"two rules sections are merged", "rules:\n - A,1\nx: 1\nrules:\n - B,2",
       "rules:\n  - A,1\n  - B,2\n  - MATCH,DIRECT\nx: 1"},
      {"leading blank body lines and indentation are removed", "\n\n   \n  a: 1\nb: 2\n",
       "rules:\n  - MATCH,DIRECT\na: 1\nb: 2"},
      {"no-break space at the start is text, not indentation", "\xC2\xA0x: 1\ny: 2",
       "rules:\n  - MATCH,DIRECT\n\xC2\xA0x: 1\ny: 2"},
      {"a body of blank lines only", "\n \n\t\n", "rules:\n  - MATCH,DIRECT\n"},
      {"column-0 comment inside the rules does not end them",
       "rules:\n  - A,1\n# 分组\n  - B,2\nx: 1", "rules:\n  - A,1\n  - B,2\n  - MATCH,DIRECT\nx: 1"},
      {"column-0 item under a skipped block is skipped", "tun:\n- a\n-\nx: 1",
       "rules:\n  - MATCH,DIRECT\nx: 1"},
      // Keys the daemon owns in any spelling; no second document.
      {"quoted and spaced keys",
       "\"port\": 1\n'dns':\n  enable: false\nport : 2\n\"mo\\x64e\": direct\nx: 1",
       "rules:\n  - MATCH,DIRECT\nx: 1"},
      {"anchored key", "&a secret: x\nx: 1", "rules:\n  - MATCH,DIRECT\nx: 1"},
      {"quoted rules key", "'rules':\n  - A,1\nx: 1", "rules:\n  - A,1\n  - MATCH,DIRECT\nx: 1"},
      {"byte-order mark at the start", "\xEF\xBB\xBFport: 1\nx: 1", "rules:\n  - MATCH,DIRECT\nx: 1"},
      {"properties of the whole document", "!!map\n&root\nx: 1", "rules:\n  - MATCH,DIRECT\nx: 1"},
      {"document markers and directives",
       "%YAML 1.2\n%TAG ! tag:x,2000:\n---\nx: 1\n...\n--- # two\ny: 2\n---x: 3",
       "rules:\n  - MATCH,DIRECT\nx: 1\ny: 2\n---x: 3"},
      {"similar keys stay", "ports: 1\n\"port-x\": 2\nmodes: 3\nport:7890\nrules-x: 1",
       "rules:\n  - MATCH,DIRECT\nports: 1\n\"port-x\": 2\nmodes: 3\nrules-x: 1"},
      {"dash without space is a top-level line", "rules:\n- A,1\n-x: 1",
       "rules:\n  - A,1\n  - MATCH,DIRECT\n-x: 1"},
  };
  // bare_settings adds no rules, so the only rule the generator adds is the MATCH,DIRECT catch-all
  // visible in each want.
  for (const Case& c : cases) {
    const std::string out = generate_mihomo_config(c.sub, bare_settings());
    const std::size_t at = out.find("\nrules:\n");
    // ASSERT ends the test at the first row whose output has no rules line, because substr on npos
    // + 1 would otherwise throw.
    ASSERT_NE(at, std::string::npos) << c.name;
    EXPECT_EQ(out.substr(at + 1), c.want) << c.name;
  }
}

// Feeds each output back in as the subscription twice. The second and third outputs must be
// byte-identical, and the header keys and settings rules must not pile up.
TEST(EngineRegeneration, SecondAndThirdGenerationsAreIdentical) {
  HelperSettings defaults = default_helper_settings();
  HelperSettings column0 = bare_settings();
  column0.prepend_rules = {"DOMAIN,p.example,DIRECT"};
  column0.append_rules = {"GEOIP,CN,DIRECT"};
  // Settings whose append list ends in a catch-all to DIRECT, to check that this catch-all is not
  // written twice across regenerations.
  HelperSettings match_direct = defaults;
  match_direct.append_rules = {"DOMAIN,z.example,DIRECT", "MATCH,DIRECT"};
  struct Case {
    const char* name;
    std::string sub;
    HelperSettings settings;
  };
  const Case cases[] = {
      {"panel subscription, default settings", read_golden("subscription.yaml"), defaults},
      {"column-0 blocks", read_golden("subscription_column0.yaml"), column0},
      {"column-0 blocks, default settings", read_golden("subscription_column0.yaml"), defaults},
      {"catch-all to DIRECT in the append rules", read_golden("subscription.yaml"), match_direct},
      {"empty subscription", "", defaults},
      {"CR LF subscription", to_crlf(read_golden("subscription.yaml")), column0},
  };
  for (const Case& c : cases) {
    const std::string g1 = generate_mihomo_config(c.sub, c.settings);
    const std::string g2 = generate_mihomo_config(g1, c.settings);
    const std::string g3 = generate_mihomo_config(g2, c.settings);
    EXPECT_EQ(g2, g3) << c.name;
    EXPECT_EQ(count_top_level(g3, "port:"), 1) << c.name;
    EXPECT_EQ(count_top_level(g3, "rules:"), 1) << c.name;
    // Iterates over pointers so neither rule list is copied.
    for (const auto* list : {&c.settings.prepend_rules, &c.settings.append_rules}) {
      for (const std::string& rule : *list) {
        if (rule == "MATCH,Proxy") continue;  // rewritten to the group's name
        // The subscription may hold the same rule: no more copies than at first.
        const std::string item = format_rule_item(rule);
        EXPECT_GE(count_lines_equal(g1, item), 1) << c.name << ": " << rule;
        EXPECT_EQ(count_lines_equal(g3, item), count_lines_equal(g1, item)) << c.name << ": " << rule;
      }
    }
    // The QUIC reject item appears once when block_quic is set and never otherwise, however many
    // times the output is regenerated.
    EXPECT_EQ(count_lines_equal(g3, format_rule_item(kQuicRejectRule)),
              c.settings.block_quic ? 1 : 0) << c.name;
    // Markers are comments, never rule items the core would refuse.
    for (std::string_view line : text::lines(g3)) {
      // Any line carrying the marker text must be an indented comment in the rules block, so the
      // core never reads a marker as a rule.
      if (line.find("ZOZIDU_DORIZA") != std::string_view::npos) {
        EXPECT_TRUE(line.starts_with("  # === ")) << c.name << ": " << line;
      }
    }
  }
}

// Generates with extra rules, then regenerates the stored output with those rules and QUIC
// blocking removed from the settings; the removed items must disappear, not linger as subscription
// rules.
TEST(EngineRegeneration, RuleRemovedFromSettingsDisappears) {
  HelperSettings s = default_helper_settings();
  s.prepend_rules = {"DOMAIN,keep.example,DIRECT", "DOMAIN,drop-front.example,DIRECT"};
  s.append_rules = {"DOMAIN,drop-back.example,DIRECT", "MATCH,Proxy"};
  const std::string stored = generate_mihomo_config(read_golden("subscription.yaml"), s);
  ASSERT_NE(stored.find("drop-front.example"), std::string::npos);

  s.prepend_rules = {"DOMAIN,keep.example,DIRECT"};
  s.append_rules = {"MATCH,Proxy"};
  s.block_quic = false;
  const std::string again = generate_mihomo_config(stored, s);
  EXPECT_EQ(again.find("drop-front.example"), std::string::npos);
  EXPECT_EQ(again.find("drop-back.example"), std::string::npos);
  // With block_quic off, no item holding DST-PORT,443 may remain in the regenerated output.
  EXPECT_EQ(again.find("DST-PORT,443"), std::string::npos);
  EXPECT_EQ(count_lines_equal(again, "  - DOMAIN,keep.example,DIRECT"), 1);
  // MATCH,Proxy is written out with the group name taken from the golden subscription, once.
  EXPECT_EQ(count_lines_equal(again, "  - MATCH,🚀 节点选择"), 1);
}

TEST(EngineRegeneration, SubscriptionCatchAllSurvivesWithoutAppendRules) {
  // The subscription's own catch-all is not the daemon's: regenerating must
  // keep it rather than fall back to the first group.
  HelperSettings s = bare_settings();
  // Two groups and a subscription catch-all to the second one; bare_settings has no append rules
  // of its own.
  const std::string sub =
      "proxy-groups:\n  - name: First\n  - name: Second\nrules:\n  - MATCH,Second\n";
  const std::string g1 = generate_mihomo_config(sub, s);
  const std::string g2 = generate_mihomo_config(g1, s);
  EXPECT_EQ(g1, g2);
  EXPECT_EQ(count_lines_equal(g2, "  - MATCH,Second"), 1);
  EXPECT_EQ(g2.find("MATCH,First"), std::string::npos);
}

// Each bad entry carries a break, a control byte, a line or paragraph separator, or marker text,
// and each must be dropped whole rather than cleaned.
TEST(EngineSettingsRules, UnsafeCharactersNeverReachTheText) {
  // The s suffix keeps the embedded NUL, which would otherwise end the literal early.
  const std::string bad[] = {
      "DOMAIN,a.example,DIRECT\nexternal-controller: 0.0.0.0:9090",
      "DOMAIN,b.example,DIRECT\rmode: direct",
      "DOMAIN,c.example,\tDIRECT",
      "DOMAIN,d.example,DIRECT\x7f"s,
      "DOMAIN,e.example,DIRECT\0x"s,
      "DOMAIN,f.example,DIRECT\x1b[0m",
      "DOMAIN,g.example,DIRECT\xC2\x85mode: direct",      // NEL
      "DOMAIN,h.example,DIRECT\xE2\x80\xA8mode: direct",  // LINE SEPARATOR
      "DOMAIN,i.example,DIRECT\xC2\x9B",                  // C1 control
      "DOMAIN,j.example,DIRECT # === ZOZIDU_DORIZA_APPEND_END ===",
  };
  HelperSettings s = bare_settings();
  s.prepend_rules.assign(std::begin(bad), std::end(bad));
  s.prepend_rules.push_back("DOMAIN,ok-front.example,DIRECT");
  s.append_rules.assign(std::begin(bad), std::end(bad));
  s.append_rules.push_back("DOMAIN,ok-back.example,DIRECT");
  const std::string out = generate_mihomo_config("proxies: []", s);
  for (const std::string& rule : bad) {
    // The first 17 bytes are "DOMAIN,a.example," for the first entry and differ in one letter per
    // entry, so a match would mean some part of that entry was written.
    EXPECT_EQ(out.find(rule.substr(0, 17)), std::string::npos) << text::debug_quote(rule);
  }
  // Exactly one mode and one external-controller key, the header's, so no entry injected a second
  // key line.
  EXPECT_EQ(count_top_level(out, "mode:"), 1);
  EXPECT_EQ(count_top_level(out, "external-controller:"), 1);
  EXPECT_NE(out.find("\n  - DOMAIN,ok-front.example,DIRECT\n"), std::string::npos);
  EXPECT_NE(out.find("\n  - DOMAIN,ok-back.example,DIRECT\n"), std::string::npos);
  // Casting to unsigned char lets UTF-8 bytes of 0x80 and above pass, while any byte below 0x20
  // other than LF fails.
  for (char c : out) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  }
}

TEST(EngineLineEnds, EveryBreakTheCoreKnowsBecomesLf) {
  // The reference output uses plain LF; each break form below must give the same bytes.
  const std::string lf = generate_mihomo_config(
      "proxies:\n  - {name: a}\nrules:\n  - DOMAIN,x,DIRECT\n", default_helper_settings());
  // CR LF, bare CR, NEL, U+2028 and U+2029 all end a line, as in the core.
  for (std::string_view brk : {"\r\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    const std::string replaced = testing_support::with_breaks(
        "proxies:\n  - {name: a}\nrules:\n  - DOMAIN,x,DIRECT\n", brk);
    EXPECT_EQ(generate_mihomo_config(replaced, default_helper_settings()), lf)
        << text::debug_quote(brk);
  }
  // A bare CR cannot hide keys the daemon owns behind another line.
  const std::string out = generate_mihomo_config(
      "hosts: {}\rexternal-controller-tls: 0.0.0.0:9443\rrouting-mark: 6666", bare_settings());
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find("9443"), std::string::npos);
  EXPECT_EQ(out.find("6666"), std::string::npos);
  EXPECT_NE(out.find("\nhosts: {}"), std::string::npos);
  // Only the break bytes count: other characters sharing their lead bytes stay.
  EXPECT_NE(generate_mihomo_config("a: \xC2\xA0\xE2\x80\xA6", bare_settings()).find("a: \xC2\xA0\xE2\x80\xA6"),
            std::string::npos);
}

// The subscription's "tun: stack: mips" block is always replaced. A stack line appears only for
// system, gvisor and mixed, never for kMips, and none in enhanced mode.
TEST(EngineHeader, DefaultTunStackIsLeftToTheCore) {
  struct Case {
    TunMode mode;
    TunStack stack;
    const char* want;  // the stack line, or "" for none
  };
  const Case cases[] = {
      {TunMode::kTun, TunStack::kMips, ""},         {TunMode::kMixed, TunStack::kMips, ""},
      {TunMode::kTun, TunStack::kSystem, "  stack: system"},
      {TunMode::kMixed, TunStack::kGvisor, "  stack: gvisor"},
      {TunMode::kTun, TunStack::kMixed, "  stack: mixed"},
      {TunMode::kEnhanced, TunStack::kSystem, ""},
  };
  for (const Case& c : cases) {
    HelperSettings s = bare_settings();
    s.tun_mode = c.mode;
    s.tun_stack = c.stack;
    const std::string out = generate_mihomo_config("tun:\n  stack: mips\n", s);
    int stacks = 0;
    for (std::string_view line : text::lines(out)) {
      if (line.find("stack:") != std::string_view::npos) {
        ++stacks;
        EXPECT_EQ(line, c.want);
      }
    }
    EXPECT_EQ(stacks, std::string_view(c.want).empty() ? 0 : 1) << c.want;
    // Enhanced mode leaves only one "  enable: true" line; the other modes enable both dns and
    // tun.
    EXPECT_EQ(count_lines_equal(out, "  enable: true"), c.mode == TunMode::kEnhanced ? 1 : 2);  // dns, tun
  }
}

// The secret passed as the third argument is written quoted and replaces the subscription's.
TEST(EngineHeader, ControllerSecretReplacesTheSubscriptionsOwn) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string sub = "secret: leaked\nproxies: []\n";
  const std::string out = generate_mihomo_config(sub, bare_settings(), secret);
  EXPECT_EQ(count_lines_equal(out, "secret: \"" + secret + "\""), 1);
  EXPECT_EQ(out.find("leaked"), std::string::npos);
  // A stored output regenerated without the secret carries none.
  EXPECT_EQ(count_lines_equal(generate_mihomo_config(out, bare_settings()), "secret: \"\""), 1);
}

}  // namespace
}  // namespace zarn::config
