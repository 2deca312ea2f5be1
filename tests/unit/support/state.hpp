// Test fixtures shared by the web tests: a shared state with a chosen token.
#pragma once

#include <memory>
#include <string>

#include "app/app_state.hpp"

namespace zarn::testing_support {

inline SharedState make_state(std::string token) {
  AppState app;
  app.api_token = std::move(token);
  app.config_dir = "/nonexistent-test-dir";
  return std::make_shared<StateLock<AppState>>(std::move(app));
}

}  // namespace zarn::testing_support
