// The daemon's record revision: one counter that every stored change of a
// shared record (settings, subscription store, account, group choices,
// core install, geo files) moves, so a page can order what it reads.
#pragma once

#include <cstdint>
#include <string>

namespace zarn::sys {

/// The revision now: the value the last stored change took (0 before any).
std::uint64_t revision_now();

/// Moves the revision on for a change about to be stored and returns the
/// new value; a record keeps it as its own revision. Never returns 0.
std::uint64_t revision_bump();

/// This daemon run's tag: 8 hex digits from the kernel's random source,
/// chosen once. Revisions are comparable only within one run: a page that
/// sees another tag reads everything again.
const std::string& revision_epoch();

/// `<epoch>.<n>`: the form a revision goes out in (the X-Zarn-Revision
/// header, the settings' ETag without its quotes).
std::string revision_text(std::uint64_t n);

}  // namespace zarn::sys
