#include "service_probe/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "service_probe/rules.hpp"

namespace zarn::service_probe {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client whose every request waits `hold` (never past the run's
// deadline or the request's time-out) and then answers 204, or times out;
// like the real client it ends as timed out once the run is cancelled.
struct Lab {
  std::map<std::string, milliseconds> hold;  // by URL
  milliseconds other_hold{0};                // every other URL
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::atomic<int> calls{0};
};

ProbeClient lab_client(const std::shared_ptr<Lab>& lab) {
  ProbeClient c;
  c.access = {std::string(32, 'A'), std::string(27, 'a') + "." + std::string(43, 'b')};
  c.send = [lab](const ProbeClient& client, const ProbeHttpCall& call) {
    ++lab->calls;
    const int now = ++lab->in_flight;
    int seen = lab->peak;
    while (now > seen && !lab->peak.compare_exchange_weak(seen, now)) {
    }
    ProbeHttpReply r;
    const auto it = lab->hold.find(call.url);
    const milliseconds hold = it == lab->hold.end() ? lab->other_hold : it->second;
    const auto start = Clock::now();
    const auto until = std::min({start + hold, start + milliseconds(call.timeout_ms), client.run_deadline});
    while (Clock::now() < until && !sys::cancelled(client.cancel)) {
      std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(5), until - Clock::now()));
    }
    if (until < start + hold || sys::cancelled(client.cancel)) {
      r.timed_out = r.failed = true;
    } else {
      r.status = 204;
      r.elapsed_ms = static_cast<std::uint64_t>(hold.count());
    }
    --lab->in_flight;
    return r;
  };
  return c;
}

const std::string kGoogle204 = std::string(hosts::kGoogle) + "/generate_204";
const std::string kGithub = std::string(hosts::kGithub) + "/";

std::vector<std::string> names_of(const std::vector<ProbeResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

TEST(ProbeRun, NormalisesTimeoutAndNames) {
  EXPECT_EQ(normalize_probe_timeout(0), 10000u);
  EXPECT_EQ(normalize_probe_timeout(500), 500u);
  EXPECT_EQ(normalize_probe_timeout(999999), 120000u);
  EXPECT_EQ(requested_services({" YouTube ", "netflix", "bing"}), (std::vector<std::string>{"youtube", "netflix"}));
  EXPECT_TRUE(requested_services({"bing"}).empty());
  EXPECT_EQ(requested_services({"google", "GOOGLE"}), (std::vector<std::string>{"google", "google"}));
  const auto all = requested_services({});
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all.front(), "google");
  EXPECT_EQ(all.back(), "bilibili");
}

TEST(ProbeRun, RowsComeInCompletionOrder) {
  auto lab = std::make_shared<Lab>();
  lab->hold[kGoogle204] = milliseconds(300);
  const auto rows = probe_services(lab_client(lab), {"google", "github"}, {}, 2000);
  EXPECT_EQ(names_of(rows), (std::vector<std::string>{"github", "google"}));
  EXPECT_EQ(rows[1].status, "available");
}

TEST(ProbeRun, ATimeoutIsRetriedOnceAndTheSecondRowStands) {
  auto lab = std::make_shared<Lab>();
  lab->hold[kGoogle204] = milliseconds(500);
  const auto rows = probe_services(lab_client(lab), {"google"}, {}, 100);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "timeout");
  EXPECT_EQ(lab->calls, 2);
}

TEST(ProbeRun, DuplicatesGiveOneRowEach) {
  auto lab = std::make_shared<Lab>();
  const auto rows = probe_services(lab_client(lab), {"google", "google"}, {"JP-01"}, 1000);
  EXPECT_EQ(names_of(rows), (std::vector<std::string>{"google", "google"}));
  for (const auto& r : rows) EXPECT_EQ(r.chains, std::vector<std::string>{"JP-01"});
}

TEST(ProbeRun, AtMostFourRequestsAtOnceAndEveryServiceAnswered) {
  auto lab = std::make_shared<Lab>();
  lab->hold[kGoogle204] = milliseconds(60);
  const std::vector<std::string> services(9, "google");
  const auto rows = probe_services(lab_client(lab), services, {}, 2000);
  EXPECT_EQ(rows.size(), 9u);
  EXPECT_EQ(lab->peak, 4);
  EXPECT_EQ(lab->in_flight, 0);  // every worker joined before the reply
}

TEST(ProbeRun, DeadlineRowsFollowFinishedOnesWithoutChains) {
  // Every request is held past its time-out: each service takes two
  // timed-out requests, and the late ones are cut by the run's deadline.
  auto lab = std::make_shared<Lab>();
  lab->other_hold = milliseconds(10000);
  const std::vector<std::string> services = requested_services({});
  const auto start = Clock::now();
  const auto rows = probe_services(lab_client(lab), services, {"JP-01"}, 130);
  EXPECT_LT(Clock::now() - start, milliseconds(6 * 130 + 500));
  ASSERT_EQ(rows.size(), 13u);
  std::size_t finished = 0;
  while (finished < rows.size() && !rows[finished].chains.empty()) ++finished;
  EXPECT_GE(finished, 4u);
  EXPECT_LT(finished, 13u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].status, "timeout");
    if (i >= finished) {
      EXPECT_TRUE(rows[i].chains.empty());
      EXPECT_EQ(rows[i].delay, 0u);
    }
  }
  // Workers take services in request order, so the unfinished ones are
  // the last asked, listed in request order.
  const auto names = names_of(rows);
  EXPECT_TRUE(std::equal(names.begin() + static_cast<long>(finished), names.end(),
                         services.begin() + static_cast<long>(finished)));
}

TEST(ProbeRun, ACancelledRunStopsAtOnceAndStartsNothingMore) {
  // Without the cancel this run would last its full deadline: 6 × 120 s.
  auto lab = std::make_shared<Lab>();
  lab->other_hold = milliseconds(600000);
  sys::CancelFlag cancel;
  auto run = std::async(std::launch::async, [&] {
    return probe_services(lab_client(lab), requested_services({}), {"JP-01"}, 120000, &cancel);
  });
  for (int i = 0; i < 2000 && lab->in_flight < 4; ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(lab->in_flight, 4);
  cancel.raise();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto rows = run.get();
  // The four requests in flight ended; no retry, no further service.
  EXPECT_EQ(lab->calls, 4);
  EXPECT_EQ(lab->in_flight, 0);
  ASSERT_EQ(rows.size(), 13u);
  for (const auto& r : rows) EXPECT_EQ(r.status, "timeout") << r.name;
}

}  // namespace
}  // namespace zarn::service_probe
