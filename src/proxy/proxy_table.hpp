// The core's proxy table (the controller's GET /proxies) as this daemon
// uses it: per proxy or group its type, choice, members, UDP support and
// last delay. Read as the reply arrives, keeping only those values: a
// table of 20,000 nodes with full delay histories is a reply of some
// 30 MB, of which this keeps about 200 bytes a node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace zarn::proxy {

/// What the readers use of one entry of the table. An entry that is no
/// object reads as an empty one.
struct ProxyEntry {
  std::string type;              // "type" when it is a text, else ""
  std::string now;               // "now" when it is a text, else ""
  std::vector<std::string> all;  // the texts of an "all" list, in order
  bool udp = false;              // "udp" is the boolean true
  /// The "delay" of the last element of "history" when that is a positive
  /// integer within the signed 64-bit range, else 0; when that is 0, the
  /// first non-zero one among the "extra" tests (each read by the same
  /// rule), in byte order of their addresses.
  std::uint64_t delay = 0;
};

/// Every entry by name, in byte order of the names (a name given twice:
/// the later entry).
using ProxyTable = std::map<std::string, ProxyEntry, std::less<>>;

/// Reads a /proxies reply in pieces. A reply that is JSON but holds no
/// "proxies" object gives an empty table.
class ProxyTableReader {
 public:
  /// At most `max_values` values kept (a member or a text counts one, an
  /// entry's record eight), with at most `max_text` bytes of names and
  /// texts together.
  ProxyTableReader(std::size_t max_values, std::size_t max_text);
  ~ProxyTableReader();
  ProxyTableReader(const ProxyTableReader&) = delete;
  ProxyTableReader& operator=(const ProxyTableReader&) = delete;

  /// Reads the next piece; after a failure every call fails the same.
  Result<void> feed(std::string_view piece);
  /// The reply ended: the table, or why the reply is no JSON value or
  /// keeps more than allowed.
  Result<ProxyTable> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// A whole reply read at once, as ProxyTableReader reads it.
Result<ProxyTable> read_proxy_table(std::string_view reply, std::size_t max_values,
                                    std::size_t max_text);

}  // namespace zarn::proxy
