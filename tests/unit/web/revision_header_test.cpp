/*
 * Tests that the router stamps each API reply that passes its token guard with the revision
 * header. The header names the global revision as it was read before the handler ran. Handlers
 * here bump that revision through sys::revision_bump, so each test reads revision_now before the
 * call to know the expected stamp. Work handed on with hand_on reads its own revision when it
 * starts. Refusals, unrouted paths and non-API replies get no stamp.
 */
#include <gtest/gtest.h>

#include "support/requests.hpp"
#include "support/state.hpp"
#include "sys/revision.hpp"
#include "web/router.hpp"

namespace zarn::web {
namespace {

using http::verb;
using testing_support::make_request;

// A handler that stores a change while it works, as a write route does.
Reply bumps(const SharedState&, const Call&) {
  (void)sys::revision_bump();
  // The bump comes after the router has read the revision, so the stamp shows the value from
  // before it.
  return text_reply(200, "stored");
}

// A handler that hands the rest of its work on; the rest stores a change.
Reply hands_on(const SharedState&, const Call&) {
  (void)sys::revision_bump();
  // The handler bumps once and its continuation bumps again, so the continuation's reply is
  // stamped one higher than the handler's.
  return hand_on(Lane::kOutside, text_reply(503, "busy"), [](const sys::CancelFlag*) {
    (void)sys::revision_bump();
    return text_reply(200, "done");
  });
}

Router revision_router(std::string token) {
  std::vector<Route> routes = {
      {verb::post, "/api/settings", Input::kJson, Lane::kQuick, bumps},
      {verb::post, "/api/sync", Input::kNone, Lane::kQuick, hands_on},
      {verb::get, "/user/notice/fetch", Input::kNone, Lane::kQuick, bumps},
      {verb::get, "/health", Input::kNone, Lane::kQuick, bumps},
  };
  // The fallback answers any unrouted path with 404, and the test expects no stamp on it.
  return Router(testing_support::make_state(std::move(token)), std::move(routes),
                [](std::string_view) { return text_reply(404, "none"); });
}

// Collects every revision header value, so a test can tell one stamp from none or from several.
std::vector<std::string> revisions(const Reply& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (k == kRevisionHeader) out.push_back(v);
  }
  return out;
}

using Revisions = std::vector<std::string>;

TEST(RevisionHeader, NamesTheRevisionReadBeforeTheHandlerRan) {
  const Router r = revision_router("T");
  const auto before = sys::revision_now();
  const Reply reply = r.handle(make_request(verb::post, "/api/settings?token=T",
                                    {{"Content-Type", "application/json"}}, "{}"));
  EXPECT_EQ(reply.body, "stored");
  // Exactly one bump per handler call.
  EXPECT_EQ(sys::revision_now(), before + 1);
  EXPECT_EQ(revisions(reply), Revisions{sys::revision_text(before)});
}

TEST(RevisionHeader, WorkHandedOnReadsItsOwnWhenItStarts) {
  const Router r = revision_router("T");
  const auto before = sys::revision_now();
  // plan finds the route and run calls its handler, which returns the busy reply with the rest of
  // the work in then, still unrun, for the test to call.
  Reply first = r.run(*r.plan(make_request(verb::post, "/api/sync?token=T")).route,
                      make_request(verb::post, "/api/sync?token=T"));
  ASSERT_TRUE(first.then);
  // The busy reply, given when the lane has no room, is as new as the handler's start.
  EXPECT_EQ(revisions(first), Revisions{sys::revision_text(before)});
  // then is called with a null cancel flag.
  const Reply done = first.then(nullptr);
  EXPECT_EQ(done.body, "done");
  EXPECT_EQ(revisions(done), Revisions{sys::revision_text(before + 1)});
}

TEST(RevisionHeader, EveryReplyPastTheGuardAndNoOther) {
  const Router r = revision_router("T");
  struct Case {
    Request request;
    unsigned status;
    bool stamped;
  } cases[] = {
      {make_request(verb::post, "/api/settings"), 401, false},                  // wrong token
      {make_request(verb::post, "/api/settings?token=x"), 401, false},
      {make_request(verb::put, "/api/settings?token=T"), 405, true},
      {make_request(verb::post, "/api/settings?token=T", {{"Content-Type", "text/plain"}}, "{}"), 415, true},
      {make_request(verb::post, "/api/settings?token=T", {{"Content-Type", "application/json"}}, "{"), 400, true},
      {make_request(verb::get, "/user/notice/fetch?token=T"), 200, true},
      {make_request(verb::get, "/api/unknown?token=T"), 404, false},  // no route: not past the guard
      {make_request(verb::get, "/health"), 200, false},               // not an API reply
  };
  for (const Case& c : cases) {
    const std::string target(c.request.target());
    // Read before handle: the stamp must equal the revision the handler started from, whatever it
    // bumps during the call.
    const auto expected = sys::revision_text(sys::revision_now());
    const Reply reply = r.handle(c.request);
    EXPECT_EQ(reply.status, c.status) << target;
    EXPECT_EQ(revisions(reply), c.stamped ? Revisions{expected} : Revisions{}) << target;
  }
}

TEST(RevisionHeader, AnOpenGuardStampsToo) {
  // A "none" token leaves the guard open, so even this 405 is past it and stamped.
  const Router r = revision_router("none");
  const auto expected = sys::revision_text(sys::revision_now());
  EXPECT_EQ(revisions(r.handle(make_request(verb::put, "/api/settings"))), Revisions{expected});
}

}  // namespace
}  // namespace zarn::web
