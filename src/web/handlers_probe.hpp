// Handler of the service probe route.
#pragma once

#include "web/http.hpp"

namespace zarn::web {

/// POST /api/service-probe (a queued route): checks at once that the
/// proxy is on and the core runs (else the 409 envelope); then, in its
/// turn, one run at a time in arrival order, probes the requested services
/// through the core and answers the rows as a JSON array, or 409 when the
/// chosen node can't be selected.
Reply post_service_probe(const SharedState& state, const Call& call);

/// The refusal envelope {"message":…,"success":false} with `status`.
Reply probe_refusal(unsigned status, const std::string& message);

}  // namespace zarn::web
