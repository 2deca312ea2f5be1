// Temp files of atomic replacements: a name unique to one write, the names
// this process is writing now, and the removal of those a power cut or a
// kill left behind (never a file of a write still running here).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarn::sys {

/// A fresh temp path for a replacement of `path`, in its folder:
/// "<path>.tmp.<token>.<n>", `token` 16 lower-case hex digits drawn once per
/// process (so no earlier run, whatever its PID, used the same names), `n`
/// a counter of this process.
std::string next_temp_path(std::string_view path);

/// Whether `name` is the name of a temp file of a replacement of the file
/// named `stem`: "<stem>.tmp.<token>.<n>" with `token` 16 lower-case hex
/// digits, or the decimal process id earlier versions used, and `n` decimal.
bool is_temp_name_of(std::string_view name, std::string_view stem);

/// Marks the temp file at `temp_path` as being written by this process, so
/// no clean-up removes it, until release_temp. Claim before creating it.
/// False when a write of this process holds that name already.
bool claim_temp(std::string_view temp_path);
void release_temp(std::string_view temp_path);

/// Lets the two removals below act (true) or makes them remove nothing
/// (false, the start): a process allows them once it holds the lock that
/// makes it the only daemon, since a leftover and a file another daemon is
/// writing now look the same.
void set_leftover_removal(bool allowed);

/// Removes the leftover temp files of the files `paths` (one pass over each
/// folder, found as the kernel resolves the path: links followed, ".." taken
/// in the folder a link led to): each regular file (never a folder, a link
/// or anything else) whose name is a temp name of its file's name and that
/// no write of this process holds. Each removal is logged with the
/// folder's resolved path, a failed one with its cause. The paths of the
/// removed files; none while removal is not allowed.
std::vector<std::string> remove_leftover_temps(const std::vector<std::string>& paths);

/// Removes the regular file at `path` (never a link, folder or other kind)
/// left behind by an interrupted job, and logs it; a missing file is no
/// event, a failed removal is logged with its cause. True when removed;
/// nothing is removed while removal is not allowed.
bool remove_leftover_file(const std::string& path);

}  // namespace zarn::sys
