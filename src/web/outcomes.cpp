/*
 * Keeps, under one mutex, an entry for each Idempotency-Key holding the identity of the request it
 * was started for, whether it has finished, and the reply kept when it did. A request calls
 * start() before its work, then finish() or forget(). find() answers repeats and status queries
 * with copies taken under the lock. When the key cap is reached, start() evicts the finished entry
 * with the smallest finish number.
 */
#include "web/outcomes.hpp"

#include "crypto/sha256.hpp"
#include "text/utf8.hpp"

namespace zarn::web {

Outcomes::Outcomes(std::size_t keys, std::size_t body_cap) : keys_(keys), body_cap_(body_cap) {}

Outcomes::Seen Outcomes::seen_of(const Entry& entry) const {
  Seen seen;
  seen.state = entry.done ? State::kDone : State::kRunning;
  if (entry.done) seen.outcome = entry.outcome;
  return seen;
}

Outcomes::Seen Outcomes::find(std::string_view key, std::string_view identity) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return {};
  // A different request under a known key learns only running or done, with same false, and never
  // the other request's stored reply.
  if (it->second.identity != identity) return Seen{it->second.done ? State::kDone : State::kRunning, false, {}};
  return seen_of(it->second);
}

Outcomes::Seen Outcomes::find(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? Seen{} : seen_of(it->second);
}

bool Outcomes::drop_oldest_finished() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.done && (oldest == entries_.end() || it->second.finished < oldest->second.finished)) {
      oldest = it;
    }
  }
  if (oldest == entries_.end()) return false;
  entries_.erase(oldest);
  return true;
}

bool Outcomes::start(std::string_view key, std::string identity) {
  std::lock_guard lock(mu_);
  if (entries_.find(key) != entries_.end()) return false;
  if (entries_.size() >= keys_ && !drop_oldest_finished()) return false;
  entries_.emplace(std::string(key), Entry{std::move(identity), false, 0, {}});
  return true;
}

void Outcomes::finish(std::string_view key, const Reply& reply) {
  StoredOutcome kept;
  kept.status = reply.status;
  // Each header is compared case-insensitively with every kept name and stored under the kept
  // name's spelling, so "etag" is kept as "ETag".
  for (const auto& [name, value] : reply.headers) {
    for (std::string_view wanted : kKeptHeaders) {
      if (text::iequals_ascii(name, wanted)) kept.headers.emplace_back(wanted, value);
    }
  }
  if (reply.body.size() <= body_cap_) {
    kept.content_type = reply.content_type;
    kept.body = reply.body;
  } else {
    // The envelope reports success for statuses below 400, so a 201 over the cap reads success
    // true and a 409 reads false.
    const Reply note = json_reply(reply.status, success_message_json(reply.status < 400, kOutcomeTooLong));
    kept.content_type = note.content_type;
    kept.body = note.body;
    kept.body_kept = false;
  }
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  // A key forgotten meanwhile, or already finished, is left as it is: the first finish wins.
  if (it == entries_.end() || it->second.done) return;
  it->second.done = true;
  it->second.finished = ++finish_count_;
  it->second.outcome = std::move(kept);
}

void Outcomes::forget(std::string_view key) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

std::size_t Outcomes::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::string write_identity(std::string_view method, std::string_view target, std::string_view body) {
  crypto::Sha256 digest;
  digest.update(method);
  digest.update("\n");
  digest.update(target);
  digest.update("\n");
  digest.update(body);
  return digest.hex_digest();
}

}  // namespace zarn::web
