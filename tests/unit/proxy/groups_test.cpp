/*
 * Tests the proxy-group helpers. Group rows are built from the controller's proxies table or from
 * a subscription's YAML, and one selection is cascaded to other groups. Node metadata and delay
 * replies are read, and chosen groups are persisted to a selections file and a copy in a work
 * folder. Controller input is a ProxyTable parsed by read_proxy_table from a JSON object with a
 * "proxies" key, which table_of_proxies wraps. The last test forks a root-only child that caps its
 * thread count, to check that queue_after_select still records every selection when no worker
 * thread can start.
 */
#include "proxy/groups.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"

namespace zarn::proxy {
namespace {

using json::Json;

// Serialises rows so that a whole list compares as one compact JSON string, with keys in name,
// type, now, all order.
std::string rows(const std::vector<ProxyGroupItem>& groups) { return group_items_json(groups).dump(); }

// The core's table from the "proxies" object of a reply written as JSON.
ProxyTable table_of_proxies(std::string_view proxies) {
  // A failed parse is reported through EXPECT and yields an empty table, so the caller's own
  // checks still run and fail visibly.
  auto table = read_proxy_table("{\"proxies\": " + std::string(proxies) + "}", 1u << 20, 1u << 20);
  EXPECT_TRUE(table.ok()) << proxies << (table.ok() ? "" : table.error());
  return table.ok() ? std::move(*table) : ProxyTable{};
}

TEST(GroupList, FromTheController) {
  const ProxyTable proxies = table_of_proxies(R"({
    "Proxy": {"type": "Selector", "now": "HK", "all": ["HK", "DIRECT", 5, "JP", "REJECT"]},
    "GLOBAL": {"type": "Selector", "now": 7, "all": ["Proxy", "__helper_probe__", "HK"]},
    "Auto": {"type": "URLTest", "all": "HK"},
    "Chain": {"type": "Relay", "all": ["HK"]},
    "__helper_probe__": {"type": "Selector", "all": ["DIRECT"]},
    "HK": {"type": "Shadowsocks"},
    "odd": 5,
    "typeless": {"all": ["x"]}
  })");
  // All eight keys are kept in the table, including the non-object "odd" and the typeless entry;
  // any filtering is left to the functions under test.
  ASSERT_EQ(proxies.size(), 8u);
  // Per the expected rows: only the Selector and URLTest entries become rows, in name order, and
  // Relay, the probe group and non-groups are dropped. Members keep only strings other than
  // DIRECT, REJECT and the probe group. A non-string now becomes empty, and a non-array all gives
  // no members.
  EXPECT_EQ(rows(groups_from_controller(proxies)),
            R"([{"name":"Auto","type":"URLTest","now":"","all":[]},)"
            R"({"name":"GLOBAL","type":"Selector","now":"","all":["Proxy","HK"]},)"
            R"({"name":"Proxy","type":"Selector","now":"HK","all":["HK","JP"]}])");
}

TEST(GroupList, FromTheSubscriptionWithAGlobalRow) {
  const char* text =
      "proxies: []\n"
      "proxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [HK, JP, DIRECT]}\n"
      "  - {name: Auto, proxies: [JP, US, 3]}\n"
      "  - {type: select, proxies: [X]}\n"
      "  - {name: Only, type: relay, proxies: [DIRECT, REJECT]}\n"
      "  - plain\n";
  // Per the expected rows: Proxy takes its saved JP, which is a member. Auto's saved "gone" is not
  // a member, so its now is JP, its first member. Auto, having no type, is shown as Selector. The
  // nameless group and "plain" are dropped, as are the number 3 and DIRECT/REJECT members, which
  // leaves the relay Only with no members.
  auto groups = groups_from_subscription(text, {{"Proxy", "JP"}, {"Auto", "gone"}, {"GLOBAL", "US"}});
  // The added GLOBAL Selector lists the distinct members of the other rows, here HK, JP, US, and
  // takes its now from the saved GLOBAL choice.
  add_global_row(groups, {{"GLOBAL", "US"}});
  EXPECT_EQ(rows(groups),
            R"([{"name":"Proxy","type":"select","now":"JP","all":["HK","JP"]},)"
            R"({"name":"Auto","type":"Selector","now":"JP","all":["JP","US"]},)"
            R"({"name":"Only","type":"relay","now":"","all":[]},)"
            R"({"name":"GLOBAL","type":"Selector","now":"US","all":["HK","JP","US"]}])");

  // A proxy-groups value that is not a list, text that fails to parse, a top level that is not a
  // mapping, and empty text all give no rows; add_global_row then adds nothing to the empty list.
  for (const char* none : {"proxy-groups: {a: 1}\n", "not: [yaml\n", "- a\n", ""}) {
    auto g = groups_from_subscription(none, {});
    add_global_row(g, {});
    EXPECT_TRUE(g.empty()) << none;
  }
  std::vector<ProxyGroupItem> has_global{{"GLOBAL", "Selector", "", {"A"}}, {"P", "Selector", "", {"B"}}};
  // With a GLOBAL row already present, add_global_row leaves the list as it was.
  add_global_row(has_global, {});
  EXPECT_EQ(has_global.size(), 2u);
}

TEST(GroupList, SubscriptionGroupNames) {
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"proxies: [{name: HK}]\n"
       "proxy-groups:\n"
       "  - {name: Proxy, type: select, proxies: [HK]}\n"
       "  - name: \"Auto\\u00e9\"\n"
       "  - {name: 123}\n"
       "  - {type: select}\n"
       "  - plain\n",
       {"Proxy", "Auto\u00e9", "123"}},
      {"proxy-groups: {a: 1}\n", {}},
      {"proxy-groups: [{name: A}]\nnot: [yaml\n", {}},
      {"", {}},
  };
  // Names come in order from entries that have one; a numeric name becomes its text, and a quoted
  // escape is decoded. A parse failure anywhere, even after a valid group list, yields no names at
  // all.
  for (const auto& c : cases) EXPECT_EQ(subscription_group_names(c.text), c.want) << c.text;
}

TEST(GroupChoice, OnlyOverLongNamesAreRefused) {
  const std::string at_cap(kMaxChoiceName, 'n');
  const std::string past_cap(kMaxChoiceName + 1, 'n');
  // kMaxChoiceName is the largest length accepted. The group name is checked before the node name,
  // so when both are too long the group is reported.
  EXPECT_EQ(choice_name_error(past_cap, "HK"), "代理组名称过长：超过 1024 字节");
  EXPECT_EQ(choice_name_error("Proxy", past_cap), "节点名称过长：超过 1024 字节");
  EXPECT_EQ(choice_name_error(past_cap, past_cap), "代理组名称过长：超过 1024 字节");
  // At the cap, and for names no group has, the choice goes ahead.
  EXPECT_EQ(choice_name_error(at_cap, at_cap), "");
  EXPECT_EQ(choice_name_error("Nope", "nope"), "");
  // Only length is checked here, so empty names also pass with an empty result.
  EXPECT_EQ(choice_name_error("", ""), "");
}

TEST(GroupCascade, Table) {
  const ProxyTable proxies = table_of_proxies(R"({
    "GLOBAL": {"type": "Selector", "all": ["Proxy", "Stream", "HK", "JP"]},
    "Proxy": {"type": "Selector", "all": ["Stream", "HK", "JP"]},
    "Stream": {"type": "Selector", "all": ["HK", "JP"]},
    "Media": {"type": "Selector", "all": ["Stream", "US"]},
    "Games": {"type": "Fallback", "all": ["JP"]},
    "Chain": {"type": "Relay", "all": ["HK", "JP"]},
    "__helper_probe__": {"type": "Selector", "all": ["HK", "JP"]},
    "HK": {"type": "Shadowsocks"}
  })");
  struct Case {
    const char* group;
    const char* node;
    SelectionList want;
  } cases[] = {
      // Proxy lists the group, so it takes the group; Media lists only the
      // group; Games lists the node; GLOBAL takes the node.
      {"Stream", "JP", {{"Stream", "JP"}, {"GLOBAL", "JP"}, {"Games", "JP"}, {"Media", "Stream"}, {"Proxy", "Stream"}}},
      {"Stream", "US", {{"Stream", "US"}, {"GLOBAL", "Stream"}, {"Media", "US"}, {"Proxy", "Stream"}}},
      {"Proxy", "HK", {{"Proxy", "HK"}, {"GLOBAL", "HK"}, {"Stream", "HK"}}},
      {"Media", "Nope", {{"Media", "Nope"}, {"GLOBAL", "Proxy"}}},
      {"GLOBAL", "JP", {{"GLOBAL", "JP"}, {"Games", "JP"}, {"Proxy", "JP"}, {"Stream", "JP"}}},
      {"__helper_probe__", "HK", {{"__helper_probe__", "HK"}, {"GLOBAL", "HK"}, {"Proxy", "HK"}, {"Stream", "HK"}}},
  };
  for (const auto& c : cases) {
    auto got = apply_group_selection(c.group, c.node, &proxies);
    // The first entry is the user's own choice and must stay first. The cascaded rest has no fixed
    // order, so only that tail is sorted on both sides before comparing.
    std::sort(got.begin() + 1, got.end());
    auto want = c.want;
    std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(got, want) << c.group << " → " << c.node;
  }
  // With no table nothing cascades: only the direct choice comes back.
  EXPECT_EQ(apply_group_selection("G", "N", nullptr), (SelectionList{{"G", "N"}}));
}

TEST(GroupCascade, RealProxies) {
  const ProxyTable proxies = table_of_proxies(R"({"a-Group": {"type": "Selector"}, "b-Node": {"type": "Shadowsocks"},
    "DIRECT": {"type": "Direct"}, "c": {}, "d": 3, "e": {"type": 4}, "f": {"type": "Dns"}})");
  // Entries typed Selector, Direct or Dns are left out. An untyped entry, a non-object and a
  // non-string type are kept, and the result is in name order.
  EXPECT_EQ(real_proxy_names(proxies), (std::vector<std::string>{"b-Node", "c", "d", "e"}));
}

TEST(NodeMeta, Table) {
  const ProxyTable reply = table_of_proxies(R"({
    "A": {"type": "Vmess", "udp": true, "history": [{"delay": 120}, {"delay": 80}]},
    "B": {"type": "Trojan", "udp": "true", "history": [],
          "extra": {"https://b.test": {"history": [{"delay": 180}]}, "https://a.test": {"history": [{"delay": 0}]}}},
    "C": {"type": "Ss", "history": [{"delay": -1}],
          "extra": {"https://b.test": {"history": [{"delay": 180}]}, "https://a.test": {"history": [{"delay": 120}]}}},
    "D": {"type": "Ss", "history": [{"delay": 9223372036854775808}]},
    "E": {"history": [{"delay": 1.5}]},
    "R": {"type": "Relay"}, "S": {"type": "Selector"}, "DIRECT": {"type": "Direct"}, "X": 5
  })");
  // Per the expected output: Relay and Selector entries are dropped, and udp is true only for a
  // JSON true, not the string "true". A takes 80 from its own history. B and C, whose own delay is
  // missing or not positive, take a positive delay from extra (180 and 120). A value past int64
  // range or a fraction gives 0.
  EXPECT_EQ(node_meta(reply).dump(),
            R"({"A":{"type":"Vmess","udp":true,"delay":80},)"
            R"("B":{"type":"Trojan","udp":false,"delay":180},)"
            R"("C":{"type":"Ss","udp":false,"delay":120},)"
            R"("D":{"type":"Ss","udp":false,"delay":0},)"
            R"("DIRECT":{"type":"Direct","udp":false,"delay":0},)"
            R"("E":{"type":"","udp":false,"delay":0},)"
            R"("X":{"type":"","udp":false,"delay":0}})");
  // Input that is not an object, has no proxies, has an array proxies, or repeats proxies with a
  // non-object last value all parse but give empty metadata.
  for (const char* bad : {"[]", "{}", R"({"proxies": []})", "5", R"({"proxies": {"A": {}}, "proxies": 1})"}) {
    auto table = read_proxy_table(bad, 100, 100);
    ASSERT_TRUE(table.ok()) << bad;
    EXPECT_EQ(node_meta(*table).dump(), "{}") << bad;
  }
}

TEST(DelayReply, Table) {
  struct Case {
    long status;
    const char* body;
    std::int64_t want;
  } cases[] = {
      {200, R"({"delay": 35})", 35},
      {200, R"({"delay": 0})", -1},
      {200, R"({"delay": -4})", -1},
      {200, R"({"delay": 12.5})", -1},
      {200, R"({"delay": 9223372036854775807})", 9223372036854775807},
      {200, R"({"delay": 9223372036854775808})", -1},
      {200, R"({"delay": "35"})", -1},
      {200, "not json", -1},
      {200, "[35]", -1},
      {504, R"({"delay": 35})", -1},
      {500, "", -1},
      {404, R"({"delay": 35})", -1},
  };
  for (const auto& c : cases) {
    net::HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    // Only a 200 reply whose delay is a positive integer within int64 counts. INT64_MAX passes
    // while one more is rejected. Zero, negatives, fractions, strings, non-objects, other statuses
    // and a failed request all give -1.
    EXPECT_EQ(delay_of_reply(Result<net::HttpResponse>(r)), c.want) << c.status << " " << c.body;
  }
  EXPECT_EQ(delay_of_reply(Result<net::HttpResponse>(fail("down"))), -1);
}

class SelectionFiles : public testing_support::TempDirTest {};

TEST_F(SelectionFiles, MergeWritesBothCopiesCompactOldestChoiceFirst) {
  const std::string work = (dir_ / "work").string();
  const std::string copy = work + "/group_selections.json";
  // The main file starts with two choices. The work folder is not created beforehand, yet the copy
  // must end up there.
  testing_support::put(dir_ / kSelectionsFile, R"({"Stream": "US", "Proxy": "JP"})");
  ASSERT_TRUE(merge_group_selections(dir_.string(), {{"Proxy", "HK"}, {"Auto", "X"}, {"Auto", "Y"}}, copy).ok());
  // The file's own order first; a group chosen again moves to the end.
  const std::string want = R"({"Stream":"US","Proxy":"HK","Auto":"Y"})";
  // Both files hold identical compact JSON with no spaces.
  EXPECT_EQ(testing_support::slurp(dir_ / kSelectionsFile), want);
  EXPECT_EQ(testing_support::slurp(copy), want);
}

TEST_F(SelectionFiles, UnsafeWorkFolderIsNeitherReadNorWritten) {
  const std::filesystem::path work = dir_ / "work";
  std::filesystem::create_directories(work);
  ::chmod(work.c_str(), 0777);
  testing_support::put(dir_ / "target", "untouched");
  // With the work folder world-writable (0777), the copy path is a link to target.
  std::filesystem::create_symlink(dir_ / "target", work / "group_selections.json");
  const std::string copy = (work / "group_selections.json").string();
  // Nothing is read through that copy, and the merge still succeeds, writing only the main file
  // and leaving the link's target untouched.
  EXPECT_TRUE(load_group_selections(dir_.string(), copy).empty());
  EXPECT_TRUE(merge_group_selections(dir_.string(), {{"Proxy", "HK"}}, copy).ok());
  EXPECT_EQ(testing_support::slurp(dir_ / "target"), "untouched");
  EXPECT_EQ(testing_support::slurp(dir_ / kSelectionsFile), R"({"Proxy":"HK"})");

  // A safe folder: the link is replaced, its target still untouched, and a
  // link is never read as the copy.
  ::chmod(work.c_str(), 0755);
  std::filesystem::remove(dir_ / kSelectionsFile);
  testing_support::put(dir_ / "target", R"({"Proxy":"FROM-LINK"})");
  EXPECT_TRUE(load_group_selections(dir_.string(), copy).empty());
  EXPECT_TRUE(merge_group_selections(dir_.string(), {{"Proxy", "JP"}}, copy).ok());
  EXPECT_EQ(testing_support::slurp(dir_ / "target"), R"({"Proxy":"FROM-LINK"})");
  // The merge replaces the link with a regular file that holds the new choice.
  EXPECT_FALSE(std::filesystem::is_symlink(copy));
  EXPECT_EQ(testing_support::slurp(copy), R"({"Proxy":"JP"})");
}


// Threads that can't be started: the after-select worker.

constexpr int kNoIsolation = 77;

// Threads of this process now.
rlim_t threads_now() {
  // Reads the "Threads:" field of /proc/self/status. stoul parses what follows the 8-character
  // label, skipping its leading whitespace. 1 is returned if the field is absent.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 1;
}

// In a process of its own: a private /tmp, then a user of its own with room
// for no further thread (root is exempt from that limit). Three selections:
// one while no worker can start, one that starts it, one whose cascade gets
// no helper thread. 0 when every pair reached the selection file.
int selections_without_threads() {
  ::alarm(60);  // a hang fails the test instead of stalling the run
  // A new mount namespace with recursive private propagation keeps the tmpfs mounted on /tmp out
  // of the host's view. Any failure returns kNoIsolation, so the parent skips instead of failing.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    return kNoIsolation;
  }
  const std::string dir = "/tmp/config";
  // The explicit chmod sets 0777 regardless of the umask, so the unprivileged user set below can
  // write there.
  if (::mkdir(dir.c_str(), 0777) != 0 || ::chmod(dir.c_str(), 0777) != 0) return 10;
  const auto uid = static_cast<uid_t>(61000 + ::getpid() % 4000);  // no other process's
  // Supplementary groups and the gid are dropped before the uid, since after setuid the process
  // can no longer change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 11;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0) return 12;
  const rlim_t most = limit.rlim_max;
  limit.rlim_cur = 1;
  // RLIMIT_NPROC limits this user's processes and threads. A soft limit of 1 leaves no room beyond
  // the current thread. The saved hard limit, most, is restored before the second selection.
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 12;
  const ControllerClient client = controller_client_new();
  const ProxyManager manager{dir, dir};
  // As the route does it: the user's own choice stored, then the rest queued.
  const auto choose = [&](SelectionList list) {
    // store_group_choice saves the first pair and returns a ticket; queue_after_select then
    // receives the whole list and the ticket.
    auto ticket = store_group_choice(manager, list.front().first, list.front().second);
    if (!ticket.ok()) return false;
    queue_after_select(client, manager, std::move(list), std::move(*ticket));
    return true;
  };
  try {
    // First phase: no worker can start, yet all three pairs must still reach the file. Each phase
    // waits for queued work to finish before the limit changes.
    if (!choose({{"Proxy", "HK"}, {"GLOBAL", "HK"}, {"Auto", "HK"}})) return 17;
    wait_after_select_idle();
    limit.rlim_cur = most;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 13;
    if (!choose({{"Stream", "US"}})) return 17;
    wait_after_select_idle();
    limit.rlim_cur = threads_now();  // the worker runs now; no more
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 14;
    if (!choose({{"Proxy", "JP"}, {"GLOBAL", "JP"}, {"Auto", "JP"}, {"Extra", "JP"}})) return 17;
    wait_after_select_idle();
  } catch (...) {
    return 15;  // the failed thread start reached the caller
  }
  // Oldest choice first: a group chosen again moved to the end.
  const std::string want = R"({"Stream":"US","Proxy":"JP","GLOBAL":"JP","Auto":"JP","Extra":"JP"})";
  // The nonzero codes 10 to 17 identify which step failed, so the parent's exit status shows it.
  return testing_support::slurp(dir + "/" + kSelectionsFile) == want ? 0 : 16;
}

TEST(AfterSelect, CarriesOutSelectionsWhenNoThreadCanBeStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a private /tmp and a user of its own";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so atexit handlers and test state copied from the parent are
  // not run a second time.
  if (pid == 0) ::_exit(selections_without_threads());
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Ending by a signal, such as SIGALRM from the 60-second alarm, fails the test here.
  ASSERT_TRUE(WIFEXITED(status)) << "the process ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kNoIsolation) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zarn::proxy
