/*
 * Serves the geo-data routes by reading the config directory from shared state once per call and
 * passing it to the proxy geo functions, which do the file work. Status turns each catalogue row
 * into a JSON object. Update downloads the files and then refreshes the UCI settings. Delete looks
 * the posted name up in the catalogue before anything is removed.
 */
#include "web/handlers_geo.hpp"

#include <fmt/format.h>

#include "app/router_config.hpp"
#include "proxy/geo.hpp"

namespace zarn::web {
namespace {

std::string geo_dir(const SharedState& state) {
  // The read guard lives only inside this function, so the directory is copied out and no lock is
  // held while files are downloaded or deleted.
  const auto s = state->read();
  return s->manager.config_dir;
}

Reply success_reply(std::string message) {
  return json_reply(200, success_message_json(true, std::move(message)));
}

}  // namespace

Reply get_geo_status(const SharedState& state, const Call&) {
  json::Json rows = json::Json::array();
  for (const auto& row : proxy::geo_status(geo_dir(state))) {
    rows.push_back(json::Json{{"desc", row.entry->desc},
                              {"exists", row.exists},
                              {"name", row.entry->name},
                              {"size", row.size},
                              {"tag", row.entry->tag}});
  }
  return json_reply(200, rows);
}

Reply post_geo_update(const SharedState& state, const Call& call) {
  // Stays nullopt when the request has no body, and is handed to update_geo_files as it stands.
  std::optional<std::vector<std::string>> files;
  if (call.body != nullptr) {
    auto reader = json::ObjectReader::open(*call.body, call.body->value, "", "UpdateGeoPayload");
    if (!reader.ok()) return reject_json_shape(reader.error());
    if (auto r = reader->get("files", files); !r.ok()) return reject_json_shape(r.error());
  }
  const auto outcome = proxy::update_geo_files(geo_dir(state), files);
  // Runs whatever the outcome, even when no file was written.
  ensure_uci_config();
  // Each row not written is named with its reason after the count.
  std::string message = fmt::format("成功更新 {} 个指定的 GEO 规则与 IP 库", outcome.written);
  for (const auto& why : outcome.refused) message += "；" + why;
  return success_reply(std::move(message));
}

Reply post_geo_delete(const SharedState& state, const Call& call) {
  std::string filename;
  auto reader = json::ObjectReader::open(*call.body, call.body->value, "", "DeleteGeoPayload");
  if (!reader.ok()) return reject_json_shape(reader.error());
  if (auto r = reader->get_required("filename", filename); !r.ok()) {
    return reject_json_shape(r.error());
  }
  const std::string dir = geo_dir(state);
  // Only a name found in the catalogue reaches delete_geo_file; any other name gets 400 before the
  // directory is touched.
  const auto* entry = proxy::find_geo_entry(filename);
  if (entry == nullptr) return text_reply(400, "非法的文件名");
  auto removed = proxy::delete_geo_file(dir, *entry);
  if (!removed.ok()) return text_reply(500, removed.error());
  // A file that was already absent still gets a 200 success envelope; only the message differs.
  std::string message = removed->removed
                            ? fmt::format("{} 已成功删除以释放存储空间", filename)
                            : fmt::format("{} 不存在", filename);
  if (removed->stopped_update) message += "；进行中的更新已停止，不会写回该文件";
  return success_reply(std::move(message));
}

}  // namespace zarn::web
