// Test fixtures shared by the web tests: a complete request as the server
// hands it to the router.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "web/http.hpp"

namespace zarn::testing_support {

inline web::Request make_request(web::http::verb method, std::string target,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 std::string body = "") {
  web::Request r{method, target, 11};
  for (auto& [k, v] : headers) r.insert(k, v);
  r.body() = std::move(body);
  r.prepare_payload();
  return r;
}

}  // namespace zarn::testing_support
