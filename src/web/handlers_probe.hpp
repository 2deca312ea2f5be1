// Handler of the service probe route.
#pragma once

#include <string>

#include "web/http.hpp"

namespace zarn::web {

/// POST /api/service-probe (a queued route): checks at once that the
/// proxy is on and the core runs (else the 409 envelope); then, in its
/// turn, one run at a time in arrival order, checks that again, probes the
/// requested services through the core and answers the rows as a JSON
/// array, or 409 when the chosen node can't be selected. With the queue
/// full: 503 kProbeQueueFull in the same envelope, at once.
Reply post_service_probe(const SharedState& state, const Call& call);

/// The busy reply's message: every place in the queue of runs is taken.
inline constexpr const char* kProbeQueueFull = "服务检测繁忙：排队等候的检测已满，请稍后重试";

/// The refusal envelope {"message":…,"success":false} with `status`.
Reply probe_refusal(unsigned status, const std::string& message);

}  // namespace zarn::web
