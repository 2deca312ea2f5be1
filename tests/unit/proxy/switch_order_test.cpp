#include "proxy/switch_order.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/test_http_server.hpp"
#include "proxy/apply.hpp"
#include "support/files.hpp"

namespace zarn::proxy {
namespace {

using namespace std::chrono_literals;
using testing_support::http_reply;
using testing_support::RecordedRequest;
using testing_support::TestConnection;
using testing_support::TestHttpServer;

// Where no selection file is: the switches here are all answered.
const std::string kNoFile = "/nonexistent/choices";

// "group=node" of a recorded PUT /proxies/<group> {"name":"<node>"}.
std::string switch_of(const RecordedRequest& r) {
  const std::string prefix = "{\"name\":\"";
  return r.target.substr(std::string("/proxies/").size()) + "=" +
         r.body.substr(prefix.size(), r.body.size() - prefix.size() - 2);
}

// A controller that answers every switch at once (and GET /proxies with
// `proxies`), recording the switches in arrival order.
struct Controller {
  explicit Controller(std::string proxies = "{}")
      : server([proxies](const RecordedRequest& r, TestConnection& c) {
          c.send(r.method == "GET" ? http_reply(200, "{\"proxies\":" + proxies + "}")
                                   : http_reply(204, ""));
        }) {}
  ControllerClient client() const { return {server.url(""), ""}; }
  std::vector<std::string> switches() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.method == "PUT") out.push_back(switch_of(r));
    }
    return out;
  }
  TestHttpServer server;
};

TEST(SwitchOrder, ALaterChoiceKeepsItsGroupFromEarlierOnes) {
  Controller core;
  ChoiceTicket first = take_place("A1", "n1");
  ChoiceTicket second = take_place("Z1", "n2");
  ASSERT_LT(first.place(), second.place());
  // The first choice's cascade reaches Z1 after the second choice claimed
  // it: not sent, and not to be merged.
  EXPECT_TRUE(claimed_after("Z1", first.place()));
  EXPECT_FALSE(switch_in_order(core.client(), kNoFile, first.place(), "Z1", "n1"));
  EXPECT_TRUE(switch_in_order(core.client(), kNoFile, second.place(), "Z1", "n2"));
  // A group no later choice claimed is the first one's to switch; the
  // second choice's cascade then takes it over, as it would in turn.
  EXPECT_FALSE(claimed_after("Q1", first.place()));
  EXPECT_TRUE(switch_in_order(core.client(), kNoFile, first.place(), "Q1", "n1"));
  EXPECT_TRUE(switch_in_order(core.client(), kNoFile, second.place(), "Q1", "n2"));
  EXPECT_TRUE(claimed_after("Q1", first.place()));
  EXPECT_FALSE(switch_in_order(core.client(), kNoFile, first.place(), "Q1", "n1"));
  EXPECT_FALSE(claimed_after("A1", first.place()));
  EXPECT_EQ(core.switches(), (std::vector<std::string>{"Z1=n2", "Q1=n1", "Q1=n2"}));
}

TEST(SwitchOrder, OneGroupsSwitchesReachTheCoreOneAtATime) {
  // The first switch of Z2 is held at the core until the test lets it go,
  // well inside the client's time-out.
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false, first_answered = false;
  std::vector<std::string> seen;  // arrivals and answers, in order
  TestHttpServer server([&](const RecordedRequest& r, TestConnection& c) {
    const std::string what = switch_of(r);
    std::unique_lock lock(mu);
    seen.push_back("arrived " + what);
    cv.notify_all();
    if (what == "Z2=n1") {
      cv.wait_for(lock, 1500ms, [&] { return let_go; });
      seen.push_back("answered " + what);
      first_answered = true;
    }
    lock.unlock();
    c.send(http_reply(204, ""));
  });
  const ControllerClient client{server.url(""), ""};
  ChoiceTicket first = take_place("A2", "n1");
  std::thread cascade([&] { EXPECT_TRUE(switch_in_order(client, kNoFile, first.place(), "Z2", "n1")); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !seen.empty(); }));
  }
  ChoiceTicket second = take_place("Z2", "n2");
  std::thread own([&] { EXPECT_TRUE(switch_in_order(client, kNoFile, second.place(), "Z2", "n2")); });
  std::this_thread::sleep_for(200ms);  // room for a switch that doesn't wait
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"arrived Z2=n1"}));
    let_go = true;
    cv.notify_all();
  }
  cascade.join();
  own.join();
  std::lock_guard lock(mu);
  EXPECT_TRUE(first_answered);
  EXPECT_EQ(seen, (std::vector<std::string>{"arrived Z2=n1", "answered Z2=n1", "arrived Z2=n2"}));
}

TEST(SwitchOrder, ARestoreYieldsToLaterChoicesAndSendsThoseUnderWay) {
  Controller core;
  ChoiceTicket under_way = take_place("R1", "a");
  // A cascade pair the file doesn't hold yet.
  ASSERT_TRUE(switch_in_order(core.client(), kNoFile, under_way.place(), "R2", "c1"));
  {
    const RestoreTurn turn;
    EXPECT_EQ(turn.with_choices_under_way({{"R1", "old"}, {"R3", "old"}}),
              (GroupSelections{{"R1", "a"}, {"R2", "c1"}, {"R3", "old"}}));
    ChoiceTicket later = take_place("R3", "new");
    // The choice under way ends: the turn still sees its pairs.
    under_way = ChoiceTicket();
    const auto any = [](const std::string&) { return true; };
    turn.send(core.client(), kNoFile, "R3", "old", any);  // the later choice's to send
    turn.send(core.client(), kNoFile, "R2", "stale", any);
    turn.send(core.client(), kNoFile, "R4", "x", [](const std::string& node) { return node != "x"; });
    EXPECT_EQ(turn.with_choices_under_way({}), (GroupSelections{{"R1", "a"}, {"R2", "c1"}}));
  }
  // The cascade's switch, then the restore's: the same node again.
  EXPECT_EQ(core.switches(), (std::vector<std::string>{"R2=c1", "R2=c1"}));
  // Nothing under way any more: every claim is forgotten.
  const RestoreTurn next;
  EXPECT_TRUE(next.with_choices_under_way({}).empty());
}

// A selector U of the core whose first switch to "late" is left
// unanswered past the client's time-out and applied only once the core has
// answered a switch to "later": it lands last.
struct LateCore {
  LateCore()
      : server([this](const RecordedRequest& r, TestConnection& c) {
          std::unique_lock lock(mu);
          if (r.method == "GET") {
            const std::string body = "{\"type\":\"Selector\",\"now\":\"" + now +
                                     "\",\"all\":[\"late\",\"later\"]}";
            lock.unlock();
            c.send(http_reply(200, body));
            return;
          }
          const std::string what = switch_of(r);
          puts.push_back(what);
          if (what == "U=late" && !held) {
            held = true;
            changed.wait_for(lock, 30s, [&] { return now == "later"; });
          }
          now = what.substr(2);
          changed.notify_all();
          lock.unlock();
          c.send(http_reply(204, ""));
        }) {}
  ControllerClient client() const { return {server.url(""), ""}; }

  std::mutex mu;
  std::condition_variable changed;
  std::string now = "before";
  bool held = false;
  std::vector<std::string> puts;
  TestHttpServer server;
};

TEST(SwitchOrder, ASwitchLeftUnansweredIsPutBackWhenItLandsLate) {
  {
    // Unanswered: unsettled until a new core's restore.
    TestHttpServer slow([](const RecordedRequest&, TestConnection& c) {
      c.pause(3000ms);
      c.send(http_reply(204, ""));
    });
    ChoiceTicket ticket = take_place("V", "x");
    EXPECT_TRUE(switch_in_order({slow.url(""), ""}, kNoFile, ticket.place(), "V", "x"));
    EXPECT_EQ(unsettled_groups(), (std::vector<std::string>{"V"}));
    { const RestoreTurn turn; }
    EXPECT_TRUE(unsettled_groups().empty());
  }
  LateCore core;
  ChoiceTicket first = take_place("U", "late");
  EXPECT_TRUE(switch_in_order(core.client(), kNoFile, first.place(), "U", "late"));
  EXPECT_EQ(unsettled_groups(), (std::vector<std::string>{"U"}));
  ChoiceTicket second = take_place("U", "later");
  EXPECT_TRUE(switch_in_order(core.client(), kNoFile, second.place(), "U", "later"));
  {
    // The late switch lands, then the later choice is put back.
    std::unique_lock lock(core.mu);
    ASSERT_TRUE(core.changed.wait_for(lock, 60s, [&] {
      return core.puts.size() == 3 && core.now == "later";
    })) << core.now;
    EXPECT_EQ(core.puts, (std::vector<std::string>{"U=late", "U=later", "U=later"}));
  }
}

class RestoreSelections : public testing_support::TempDirTest {};

TEST_F(RestoreSelections, TheFileWithTheChoicesUnderWayAndGlobalLast) {
  Controller core(R"({"Proxy": {"type": "Selector", "all": ["HK", "JP"]},
                      "Stream": {"type": "Selector", "all": ["JP"]},
                      "GLOBAL": {"type": "Selector", "all": ["DIRECT", "Proxy", "HK"]}})");
  testing_support::put(dir_ / kSelectionsFile, R"({"Proxy":"HK","Stream":"US","Gone":"X"})");
  ChoiceTicket under_way = take_place("Other", "n");
  ASSERT_TRUE(switch_in_order(core.client(), kNoFile, under_way.place(), "Proxy", "JP"));
  restore_selections(core.client(), dir_.string());
  // Proxy takes the choice under way, Stream doesn't list US, a group the
  // core lacks is still tried, GLOBAL falls back to Proxy.
  EXPECT_EQ(core.switches(),
            (std::vector<std::string>{"Proxy=JP", "Gone=X", "Other=n", "Proxy=JP", "GLOBAL=Proxy"}));
}

}  // namespace
}  // namespace zarn::proxy
