// Handler of the service probe route.
#pragma once

#include "web/http.hpp"

namespace zarn::web {

/// POST /api/service-probe: probes the requested services through the
/// running core and answers the rows as a JSON array; 409 envelopes when
/// the core isn't running, the chosen node can't be selected, or two runs
/// are already going or waiting.
Reply post_service_probe(const SharedState& state, const Call& call);

/// The refusal envelope {"message":…,"success":false} with `status`.
Reply probe_refusal(unsigned status, const std::string& message);

}  // namespace zarn::web
