/*
 * Sends bodies to /api/service-probe through the full router. With the proxy off, or no core at
 * the configured path, the probe is refused with 409 and a fixed JSON message. Malformed bodies
 * are refused with 422 and a fixed prefix, or 400 for broken JSON, regardless of proxy state.
 */
#include "web/handlers_probe.hpp"

#include <gtest/gtest.h>

#include "support/state.hpp"
#include "web/routes.hpp"

namespace zarn::web {
namespace {

// Builds a fresh router on every call and sends the body as JSON.
Reply probe(const SharedState& state, std::string body) {
  const Router router = build_router(state);
  Request r{http::verb::post, "/api/service-probe", 11};
  r.insert("Content-Type", "application/json");
  r.body() = std::move(body);
  r.prepare_payload();
  return router.handle(r);
}

constexpr const char* kNotRunning =
    R"({"message":"代理未运行：请先开启代理并确认核心已启动","success":false})";

TEST(ProbeRoute, ProxyOffOrCoreMissingIs409WithoutARun) {
  auto state = testing_support::make_state("none");
  Reply r = probe(state, "{}");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, kNotRunning);
  EXPECT_EQ(r.content_type, "application/json");
  // Switch on, but no core binary at the configured path.
  {
    auto w = state->write();
    w->settings.proxy_enabled = true;
    w->core.core_path = "/nonexistent-test-dir/core/mihomo";
  }
  r = probe(state, R"({"names":["google"],"proxy-name":"JP-01"})");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, kNotRunning);
}

TEST(ProbeRoute, BadBodiesAreRefusedBeforeAnything) {
  auto state = testing_support::make_state("none");
  std::string many = R"({"names":[)";
  // A list of 65 names is refused.
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + "\"google\"";
  many += "]}";
  // A string timeout and a non-string entry in names are refused the same way.
  for (const std::string& body : {many, std::string(R"({"timeout":"10"})"), std::string(R"({"names":[1]})")}) {
    const Reply r = probe(state, body);
    EXPECT_EQ(r.status, 422u) << body;
    EXPECT_EQ(r.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u) << r.body;
  }
  // Text that does not parse as JSON gives 400, not 422.
  EXPECT_EQ(probe(state, "{").status, 400u);
}

TEST(ProbeRoute, ErrorEnvelopeKeysInByteOrder) {
  const Reply r = probe_refusal(409, "x");
  EXPECT_EQ(r.status, 409u);
  // The keys come out in byte order, "message" before "success".
  EXPECT_EQ(r.body, R"({"message":"x","success":false})");
}

}  // namespace
}  // namespace zarn::web
