// The probe run: four workers over the requested services, one retry of a
// timed-out service, and a deadline of six per-request time-outs after
// which the missing services read "timeout". (The route lets one run go
// at a time, in arrival order.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service_probe/http.hpp"
#include "service_probe/records.hpp"

namespace zarn::service_probe {

/// The request's time-out as the run uses it: 0 → 10000, else at most 120000.
std::uint64_t normalize_probe_timeout(std::uint64_t timeout_ms);

/// The services a run probes: all thirteen for an empty list, else the
/// known ids among `names` in request order, duplicates kept.
std::vector<std::string> requested_services(const std::vector<std::string>& names);

/// Probes `services` with `client` on four workers (the calling thread and
/// three short-lived threads, all joined before it returns). Rows come in
/// the order they finished; every service without a row by the deadline
/// (6 × t after the start) gets a "timeout" row without chains, in request
/// order. Requests never outlive the deadline. Once `cancel` is raised no
/// service starts and the requests in flight end (within a fraction of a
/// second): the run returns early, its missing services read "timeout".
std::vector<ProbeResult> probe_services(ProbeClient client, const std::vector<std::string>& services,
                                        const std::vector<std::string>& chains, std::uint64_t t,
                                        const sys::CancelFlag* cancel = nullptr);

}  // namespace zarn::service_probe
