// How the process's heap hands memory back to the system.
#pragma once

namespace zarn::sys {

/// Makes every large allocation (128 KiB and more) a mapping of its own
/// that goes back to the system when freed. glibc otherwise raises that
/// threshold to the size of each large block freed, so a body decoded per
/// request (the console's index.html) stays resident on the heap after the
/// reply. No-op with other C libraries (musl already maps large blocks).
/// Call once, before threads start.
void return_large_blocks_when_freed();

}  // namespace zarn::sys
