// Handlers of the geo-data routes: file status, download, removal.
#pragma once

#include "web/http.hpp"

namespace zarn::web {

/// GET /api/geo/status: the six catalogue rows with existence and size.
Reply get_geo_status(const SharedState& state, const Call& call);
/// POST /api/geo/update: downloads all or the chosen rows, then refreshes
/// the UCI download addresses.
Reply post_geo_update(const SharedState& state, const Call& call);
/// POST /api/geo/delete {"filename"}: removes one catalogue file.
Reply post_geo_delete(const SharedState& state, const Call& call);

}  // namespace zarn::web
