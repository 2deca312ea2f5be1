// The router: exact-path route table, the API token guard around every
// route, 405 with Allow, the body-input rejections, and the console
// fallback for every other path.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"
#include "web/outcomes.hpp"

namespace zarn::web {

/// Whether `token` is presented by the request: Authorization (optional
/// "Bearer " prefix), then X-API-Token, then the raw query pair token=…
/// Comparisons are constant-time over the whole texts.
bool token_admits(std::string_view token, const RequestHeader& header, std::string_view query);

/// The header on every reply past the token guard: the daemon's record
/// revision ("<run>.<n>") read before the reply's work ran.
inline constexpr const char* kRevisionHeader = "X-Zarn-Revision";

/// Adds the revision header as of now, for a guarded reply made without
/// running a handler (a refusal, a keyed write's stand-in).
void stamp_revision_now(Reply& reply);

/// The 401 refusal of the token guard.
Reply unauthorized_reply();

/// Whether a Content-Type value names JSON: application/json or
/// application/<anything>+json, parameters allowed.
bool is_json_content_type(std::string_view value);

class Router {
 public:
  using Fallback = std::function<Reply(std::string_view path)>;

  /// `routes` in registration order; `fallback` answers every other path.
  /// The console token is copied out of `state` here: it is settled at
  /// start-up and never written afterwards (changing it needs a restart).
  /// `outcomes` keeps the keyed writes' outcomes (null: a store of its own).
  Router(SharedState state, std::vector<Route> routes, Fallback fallback,
         std::shared_ptr<Outcomes> outcomes = nullptr);
  // The path index points into the route list: a copy would point into the
  // original's, a move keeps the list's storage.
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  Router(Router&&) = default;
  Router& operator=(Router&&) = default;

  /// What the server does with a request, decided from its header alone
  /// (before any body byte is read or 100 Continue is sent). Takes no lock
  /// and never blocks, so the server runs it on its I/O thread.
  struct Plan {
    const Route* route = nullptr;  // run this route (after reading the body if needed)
    std::optional<Reply> reply;    // or answer this at once
    bool reads_body = false;       // whether the body is to be read (the route's input, or a key's)
    bool fallback = false;         // or answer it with fallback() (no route, no token)
    // A write past the token guard with a good Idempotency-Key: its outcome
    // is looked up, and kept, under the key once its body is whole.
    bool keyed = false;
  };
  /// A write to a guarded path (POST, PUT, DELETE) and a route of Input::kKey
  /// have their Idempotency-Key checked after the method: a bad one (or,
  /// for Input::kKey, none) is answered 400.
  Plan plan(const RequestHeader& header) const;

  /// The outcomes of keyed writes, kept for the server (shared with the
  /// route that reports them).
  const std::shared_ptr<Outcomes>& outcomes() const { return outcomes_; }

  /// The fallback's answer to a path that is no route (the console files:
  /// decoding them is work, so the server runs it off the I/O thread).
  Reply fallback(const RequestHeader& header) const;

  /// Takes the route's input from the complete request and runs its handler;
  /// `cancel` reaches the handler as Call::cancel.
  Reply run(const Route& route, const Request& request, const sys::CancelFlag* cancel = nullptr) const;

  /// plan() then run() on a complete request, and the work its handler
  /// hands on, at once (used by tests).
  Reply handle(const Request& request) const;

 private:
  struct PathEntry {
    std::vector<const Route*> routes;  // registration order
    std::string allow;                 // the Allow value of the 405 answer
  };

  const Route* find_method(const PathEntry& entry, http::verb method) const;
  Reply run_handler(const Route& route, const Request& request, std::string_view path,
                    std::string_view query, const sys::CancelFlag* cancel) const;

  SharedState state_;
  std::string token_;  // constant after construction
  std::vector<Route> routes_;
  std::map<std::string, PathEntry, std::less<>> paths_;
  Fallback fallback_;
  std::shared_ptr<Outcomes> outcomes_;
};

}  // namespace zarn::web
