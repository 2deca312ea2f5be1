/*
 * Unit tests for the Outcomes store of keyed writes and for PendingOutcome. A key starts unknown,
 * start marks it running, finish marks it done with the reply kept, and find reports that state
 * plus whether the asking identity matches the stored one. The tests check what a done entry
 * keeps: status, content type, body and only some headers. A full store drops finished entries in
 * the order they finished and never drops running ones. An overlong body is replaced by a fixed
 * JSON note. A PendingOutcome that ends unsettled, or is settled with a dropped reply, forgets its
 * key.
 */
#include "web/outcomes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zarn::web {
namespace {

using State = Outcomes::State;

// The reply carries the revision, Cache-Control and ETag headers, so a test can see which of them
// finish keeps; Cache-Control is the one dropped.
Reply reply_with_headers(unsigned status, std::string body) {
  Reply r = text_reply(status, std::move(body));
  r.headers = {{"X-Zarn-Revision", "0a0b0c0d.7"}, {"Cache-Control", "no-store"}, {"ETag", "\"0a0b0c0d.5\""}};
  return r;
}

TEST(Outcomes, RunningThenDoneWithTheReplyAsMade) {
  Outcomes store;
  const std::string id = write_identity("POST", "/api/settings", "{}");
  // A key never started reads kUnknown; start must come before finish has an entry to fill.
  EXPECT_EQ(store.find("k1", id).state, State::kUnknown);
  ASSERT_TRUE(store.start("k1", id));
  EXPECT_EQ(store.find("k1", id).state, State::kRunning);
  EXPECT_TRUE(store.find("k1", id).same);
  EXPECT_FALSE(store.start("k1", id));  // a known key is never recorded again

  // A 412 is stored as given: finish keeps any status, not only successes.
  store.finish("k1", reply_with_headers(412, "changed"));
  const Outcomes::Seen seen = store.find("k1", id);
  ASSERT_EQ(seen.state, State::kDone);
  EXPECT_TRUE(seen.same);
  EXPECT_EQ(seen.outcome.status, 412u);
  EXPECT_EQ(seen.outcome.content_type, kTextPlain);
  EXPECT_EQ(seen.outcome.body, "changed");
  EXPECT_TRUE(seen.outcome.body_kept);
  // Only the headers a page orders its reads by, as the reply had them.
  const std::vector<std::pair<std::string, std::string>> kept = {{"X-Zarn-Revision", "0a0b0c0d.7"},
                                                                 {"ETag", "\"0a0b0c0d.5\""}};
  // Cache-Control is gone from the kept list, and the other two keep their order from the reply.
  EXPECT_EQ(seen.outcome.headers, kept);
  // A second finish (never made by the server) changes nothing.
  store.finish("k1", reply_with_headers(200, "later"));
  // find with the key alone, and no identity, still hands out the stored outcome.
  EXPECT_EQ(store.find("k1").outcome.body, "changed");
}

TEST(Outcomes, AnotherMethodTargetOrBodyIsNotTheSameRequest) {
  Outcomes store;
  // The identity combines method, target and body; each case below asks with one of them changed.
  ASSERT_TRUE(store.start("k", write_identity("POST", "/api/geo/delete", R"({"filename":"a"})")));
  const struct {
    const char* method;
    const char* target;
    const char* body;
    bool same;
  } cases[] = {
      {"POST", "/api/geo/delete", R"({"filename":"a"})", true},
      {"PUT", "/api/geo/delete", R"({"filename":"a"})", false},
      {"POST", "/api/geo/update", R"({"filename":"a"})", false},
      {"POST", "/api/geo/delete?x=1", R"({"filename":"a"})", false},
      {"POST", "/api/geo/delete", R"({"filename":"b"})", false},
      {"POST", "/api/geo/delete", "", false},
      // The parts are kept apart: moving bytes between them is no match.
      {"POST", "/api/geo/delete\n{", R"("filename":"a"})", false},
  };
  for (const auto& c : cases) {
    const Outcomes::Seen seen = store.find("k", write_identity(c.method, c.target, c.body));
    // A mismatch only sets same to false; the entry itself stays running and unchanged.
    EXPECT_EQ(seen.state, State::kRunning) << c.method << ' ' << c.target;
    EXPECT_EQ(seen.same, c.same) << c.method << ' ' << c.target << ' ' << c.body;
  }
  store.finish("k", text_reply(200, "done"));
  // Once the entry is done, a mismatched identity still sees kDone, but its outcome body is empty.
  const Outcomes::Seen other = store.find("k", write_identity("POST", "/api/geo/delete", "{}"));
  EXPECT_EQ(other.state, State::kDone);
  EXPECT_FALSE(other.same);
  EXPECT_EQ(other.outcome.body, "");  // nothing of another request's outcome is handed out
  // write_identity yields 64 characters even for an empty body.
  EXPECT_EQ(write_identity("POST", "/", "").size(), 64u);
}

TEST(Outcomes, FullStoreDropsTheFirstFinishedNeverARunningOne) {
  // Room for four entries and a 1024-byte body cap; start(k, k) uses the key itself as the
  // identity.
  Outcomes store(4, 1024);
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_TRUE(store.start(k, k));
  // Every entry runs: nothing has room, and nothing is dropped.
  EXPECT_FALSE(store.start("e", "e"));
  EXPECT_EQ(store.size(), 4u);
  // Finished in the order c, a, d: c goes first, then a, then d; b runs on.
  store.finish("c", text_reply(200, "c"));
  store.finish("a", text_reply(200, "a"));
  store.finish("d", text_reply(200, "d"));
  // Each new start evicts one finished entry, earliest finish first: e evicts c, f evicts a, and g
  // evicts d.
  ASSERT_TRUE(store.start("e", "e"));
  EXPECT_EQ(store.find("c").state, State::kUnknown);
  EXPECT_EQ(store.find("a").state, State::kDone);
  ASSERT_TRUE(store.start("f", "f"));
  EXPECT_EQ(store.find("a").state, State::kUnknown);
  ASSERT_TRUE(store.start("g", "g"));
  EXPECT_EQ(store.find("d").state, State::kUnknown);
  EXPECT_EQ(store.find("b").state, State::kRunning);
  EXPECT_FALSE(store.start("h", "h"));  // b, e, f, g all run
  EXPECT_EQ(store.size(), 4u);
  // A forgotten key makes room and reads unknown.
  store.forget("e");
  // forget removes even a running entry, so h fits beside b, f and g, which still run.
  EXPECT_EQ(store.find("e").state, State::kUnknown);
  EXPECT_TRUE(store.start("h", "h"));
}

TEST(Outcomes, BodyOverTheCapKeepsStatusAndHeaders) {
  // A body cap of 10 bytes: "0123456789" fits exactly, and one more byte does not.
  Outcomes store(8, 10);
  ASSERT_TRUE(store.start("fits", "1"));
  ASSERT_TRUE(store.start("long", "2"));
  ASSERT_TRUE(store.start("failed", "3"));
  store.finish("fits", reply_with_headers(200, "0123456789"));
  store.finish("long", reply_with_headers(200, "0123456789x"));
  store.finish("failed", reply_with_headers(500, std::string(100, 'e')));

  EXPECT_TRUE(store.find("fits").outcome.body_kept);
  EXPECT_EQ(store.find("fits").outcome.body, "0123456789");
  // The overlong body keeps its status and kept headers. Its body becomes a fixed JSON note typed
  // application/json, whose success flag follows the status: true for 200 and false for 500.
  const StoredOutcome long_one = store.find("long").outcome;
  EXPECT_FALSE(long_one.body_kept);
  EXPECT_EQ(long_one.status, 200u);
  EXPECT_EQ(long_one.content_type, kApplicationJson);
  EXPECT_EQ(long_one.body, R"({"message":"结果过长，未保留","success":true})");
  EXPECT_EQ(long_one.headers.size(), 2u);
  const StoredOutcome failed = store.find("failed").outcome;
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, R"({"message":"结果过长，未保留","success":false})");
}

TEST(PendingOutcome, SettledKeptOrForgottenAndNeverLeftRunning) {
  // Each PendingOutcome shares ownership of the store and settles or forgets its key by the time
  // it leaves the block.
  auto store = std::make_shared<Outcomes>();
  for (const char* k : {"kept", "dropped", "abandoned"}) ASSERT_TRUE(store->start(k, k));
  {
    PendingOutcome kept(store, "kept");
    kept.settle(text_reply(200, "ok"));
    PendingOutcome dropped(store, "dropped");
    Reply gone;
    gone.dropped = true;
    // A reply marked dropped is not stored: settling with it forgets the key, as leaving the block
    // unsettled does.
    dropped.settle(gone);
    PendingOutcome abandoned(store, "abandoned");  // its session ended first
  }
  // Only the settled key is left, so no PendingOutcome leaves a running entry behind.
  EXPECT_EQ(store->find("kept").state, State::kDone);
  EXPECT_EQ(store->find("dropped").state, State::kUnknown);
  EXPECT_EQ(store->find("abandoned").state, State::kUnknown);
  EXPECT_EQ(store->size(), 1u);
}

}  // namespace
}  // namespace zarn::web
