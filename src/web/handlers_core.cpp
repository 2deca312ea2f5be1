/*
 * Handlers for the core routes: install, install progress, update check, mirror list and mirror
 * ping. Each handler except the mirror list takes the downloader out of the shared state under a
 * short read guard, then works on it without the guard. Mirror texts from the body or query that
 * are blank after trimming count as absent. The update check and the ping run inside a cancel
 * scope.
 */
#include "web/handlers_core.hpp"

#include "core/arch.hpp"
#include "core/downloader.hpp"
#include "core/mirrors.hpp"
#include "core/update.hpp"
#include "net/url.hpp"
#include "text/utf8.hpp"

namespace zarn::web {
namespace {

// Returns the downloader by value, so the read guard ends here, before any download or lookup
// starts.
core::CoreDownloader installer(const SharedState& state) {
  const auto s = state->read();
  return s->core;
}

// A mirror text from the API: absent when blank after trimming, else kept
// untrimmed.
std::optional<std::string> mirror_text(std::optional<std::string> value) {
  // For example, "  " becomes nullopt, while " m1 " is passed on as " m1 ".
  if (value && text::trim(*value).empty()) return std::nullopt;
  return value;
}

// The same text goes under both "error" and "message", with "success" false.
Reply failure_reply(unsigned status, const std::string& text) {
  return json_reply(status, json::Json{{"error", text}, {"message", text}, {"success", false}});
}

struct InstallCoreRequest {
  std::optional<std::string> arch;  // accepted and ignored
  std::optional<std::string> mirror;
  std::optional<bool> force;
};

// Fields are read in a fixed order, and the first one that fails ends the read with its error.
Result<InstallCoreRequest> read_install_request(const json::JsonDoc& doc) {
  auto reader = json::ObjectReader::open(doc, doc.value, "", "InstallCoreRequest");
  if (!reader.ok()) return Error{reader.error()};
  InstallCoreRequest request;
  if (auto r = reader->get("arch", request.arch); !r.ok()) return Error{r.error()};
  if (auto r = reader->get("mirror", request.mirror); !r.ok()) return Error{r.error()};
  if (auto r = reader->get("force", request.force); !r.ok()) return Error{r.error()};
  return request;
}

}  // namespace

Reply post_core_install(const SharedState& state, const Call& call) {
  auto request = read_install_request(*call.body);
  if (!request.ok()) return reject_json_shape(request.error());
  const auto core = installer(state);
  // A request without "force" installs as if force were true.
  const auto outcome =
      core::install_core(core, mirror_text(request->mirror), request->force.value_or(true));
  if (!outcome.ok()) return failure_reply(500, outcome.error());
  // The reported arch is detected on this machine; the request's "arch" plays no part.
  const core::Arch arch = core::detect_arch();
  return json_reply(200, json::Json{{"arch", core::arch_name(arch)},
                                    {"arch_display", core::arch_display_name(arch)},
                                    {"message", *outcome},
                                    {"skipped", outcome->find("无需重复下载") != std::string::npos},
                                    {"success", true}});
}

Reply get_core_progress(const SharedState& state, const Call&) {
  return json_reply(200, core::progress_json(core::progress_snapshot(installer(state))));
}

Reply core_check_update(const SharedState& state, const Call& call) {
  std::optional<std::string> mirror;
  // Keys other than "mirror" are ignored, and a second "mirror" is rejected even when it repeats
  // the same value.
  for (auto& [key, value] : net::decode_query(call.query)) {
    if (key != "mirror") continue;
    if (mirror) return reject_query("duplicate field `mirror`");
    mirror = std::move(value);
  }
  const auto core = installer(state);
  // A page that left stops the lookup; nothing of it is recorded.
  const sys::CancelScope scope(call.cancel);
  auto info = core::check_core_update(core, mirror_text(std::move(mirror)));
  // A failure, like a success, is dropped when the page has left.
  if (!info.ok()) return dropped_if_cancelled(call.cancel, failure_reply(502, info.error()));
  return dropped_if_cancelled(call.cancel, json_reply(200, core::core_update_info_json(*info)));
}

// The list needs nothing from the state.
Reply get_core_mirrors(const SharedState&, const Call&) {
  return json_reply(200, core::mirror_list_json());
}

Reply core_mirrors_ping(const SharedState& state, const Call& call) {
  // A page that left stops the test; its reply is dropped.
  const sys::CancelScope scope(call.cancel);
  return dropped_if_cancelled(call.cancel,
                              json_reply(200, core::ping_results_json(core::ping_mirrors(installer(state)))));
}

}  // namespace zarn::web
