// The panel download that the subscription sync, the group list's refresh
// and the boot restore share: the account and the store's revision are
// read when the run starts, the download runs without locks, and the result
// is stored only over the store and the sign-in it started from.
#pragma once

#include <optional>
#include <string_view>

#include "app/app_state.hpp"
#include "sys/cancel.hpp"

namespace zarn {

/// Why a run stored nothing although the panel answered.
inline constexpr std::string_view kSyncStoreChanged =
    "订阅配置在同步期间已被其他操作更改，本次同步结果未保存，请重新同步";
inline constexpr std::string_view kSyncAccountChanged = "账户在同步期间已退出或切换，本次同步结果未保存";
/// Why a refresh (not a sync) downloads nothing: it only fills an empty store.
inline constexpr std::string_view kRefreshStoreHeld = "已有订阅配置，自动拉取不覆盖";

/// One run. `sync`: the configuration generated under the settings read
/// once the core-operation lock is held (and held to the end) is stored,
/// and the core restarted when the proxy is on; else the downloaded text
/// itself is stored, and only into an empty store: a refresh that finds a
/// subscription stored when it starts downloads nothing and fails with
/// kRefreshStoreHeld. The account's figures are stored with it. A run whose
/// sign-in or store changed while it downloaded (for a refresh: the store
/// is no longer empty) stores nothing (one log line) and fails with
/// kSyncAccountChanged or kSyncStoreChanged.
Result<PanelRun> run_panel_download(const SharedState& state, bool sync);

/// A caller's side of JoinedJobs::panel: the waiting run joined, or one
/// queued behind the run under way. A sync caller keeps the run going
/// when it leaves and makes it a sync; a refresh caller lets it be
/// cancelled once every caller has gone. nullopt: `cancel` raised, or the
/// run never ran.
std::optional<Result<PanelRun>> ask_panel_download(const SharedState& state, bool sync,
                                                   const sys::CancelFlag* cancel);

}  // namespace zarn
