#include "web/handlers_system.hpp"

namespace zarn::web {

Reply get_settings(const SharedState& state, const Call&) {
  config::HelperSettings settings;
  {
    const auto s = state->read();
    settings = s->settings;
  }
  return json_reply(200, config::helper_settings_json(settings));
}

}  // namespace zarn::web
