// The outcomes of keyed writes (requests carrying Idempotency-Key) for this
// run: which keys run, and the reply each finished one made, so a repeat is
// answered from memory and a page whose reply was lost can ask for it.
// Memory only, bounded in keys and per stored body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http.hpp"

namespace zarn::web {

/// A finished keyed write's reply as it is kept.
struct StoredOutcome {
  unsigned status = 0;
  std::string content_type;  // empty: the reply had none
  std::string body;          // kOutcomeTooLong's envelope when !body_kept
  bool body_kept = true;
  // Only the headers a page orders its reads by (kKeptHeaders), in the
  // reply's order.
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The reply headers an outcome keeps.
inline constexpr const char* kKeptHeaders[] = {"ETag", "X-Zarn-Revision"};

/// The message of the body kept in place of one over the cap.
inline constexpr const char* kOutcomeTooLong = "结果过长，未保留";

class Outcomes {
 public:
  /// At most this many keys: twice the connection cap (64 connections, one
  /// request in progress each), so however many run, at least as many
  /// finished outcomes stay.
  static constexpr std::size_t kKeys = 128;
  /// A stored body longer than this is dropped (status and headers stay):
  /// every reply of the owner's writes fits well within it, and with it
  /// the store's worst case stays near 2 MiB (bench/keyed_writes.py).
  static constexpr std::size_t kBodyCap = 16 * 1024;

  explicit Outcomes(std::size_t keys = kKeys, std::size_t body_cap = kBodyCap);
  Outcomes(const Outcomes&) = delete;
  Outcomes& operator=(const Outcomes&) = delete;

  enum class State { kUnknown, kRunning, kDone };

  /// What the store holds for a key.
  struct Seen {
    State state = State::kUnknown;
    // Whether the key was recorded for the request whose identity was
    // given to find() (always true for an unknown key).
    bool same = true;
    StoredOutcome outcome;  // a copy, when kDone
  };

  /// The key's entry, compared with the identity of the request that
  /// carries it (write_identity()).
  Seen find(std::string_view key, std::string_view identity) const;
  /// The key's entry, whatever request it was recorded for.
  Seen find(std::string_view key) const;

  /// Records `key` as running for the request `identity`. When the store is
  /// full the finished entry that finished first goes; false (nothing
  /// recorded) when every entry is running, or the key is known already.
  bool start(std::string_view key, std::string identity);

  /// Keeps `reply` as the outcome of the running `key`: its status, content
  /// type, kept headers, and its body when within the cap (else a short
  /// JSON envelope saying so, and body_kept false).
  void finish(std::string_view key, const Reply& reply);

  /// Drops `key` (running or finished): it reads unknown again.
  void forget(std::string_view key);

  /// Keys held now (running and finished).
  std::size_t size() const;

 private:
  struct Entry {
    std::string identity;
    bool done = false;
    std::uint64_t finished = 0;  // order of finishing, when done
    StoredOutcome outcome;
  };

  Seen seen_of(const Entry& entry) const;
  // Drops the entry that finished first; false when none has.
  bool drop_oldest_finished();

  const std::size_t keys_;
  const std::size_t body_cap_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mu_
  std::uint64_t finish_count_ = 0;                     // guarded by mu_
};

/// A keyed write's entry while its request is handled: settled with the
/// request's reply (kept, or forgotten when the work was dropped), and
/// forgotten when it ends unsettled (the session ended first), so no key
/// stays running once its request is over.
class PendingOutcome {
 public:
  PendingOutcome(std::shared_ptr<Outcomes> store, std::string key)
      : store_(std::move(store)), key_(std::move(key)) {}
  PendingOutcome(const PendingOutcome&) = delete;
  PendingOutcome& operator=(const PendingOutcome&) = delete;
  ~PendingOutcome() {
    if (!settled_) store_->forget(key_);
  }

  /// Keeps `reply` as the key's outcome, or forgets the key when
  /// `reply.dropped`.
  void settle(const Reply& reply) {
    if (settled_) return;
    settled_ = true;
    if (reply.dropped) {
      store_->forget(key_);
    } else {
      store_->finish(key_, reply);
    }
  }

 private:
  std::shared_ptr<Outcomes> store_;
  std::string key_;
  bool settled_ = false;
};

/// A request's identity for its key: one SHA-256 (hex) over its method,
/// target (path and query) and body. Requests differ in one of the three
/// exactly when their identities differ (a request line holds no LF), and
/// the target, up to the header cap long, is never kept.
std::string write_identity(std::string_view method, std::string_view target, std::string_view body);

}  // namespace zarn::web
