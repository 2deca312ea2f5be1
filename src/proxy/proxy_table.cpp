#include "proxy/proxy_table.hpp"

#include <limits>
#include <optional>

#include "text/json.hpp"
#include "text/json_push.hpp"

namespace zarn::proxy {

namespace {

// What a value is for: where it sits decides what of it is kept.
enum class Slot : std::uint8_t {
  kSkip,         // read for syntax only
  kRoot,         // the reply itself
  kProxies,      // the root's "proxies"
  kEntry,        // one entry of "proxies"
  kType,         // an entry's "type"
  kNow,          // an entry's "now"
  kUdp,          // an entry's "udp"
  kAll,          // an entry's "all"
  kMember,       // one element of "all"
  kHistory,      // an entry's "history"
  kExtra,        // an entry's "extra"
  kTest,         // one test address of "extra"
  kTestHistory,  // that test's "history"
  kHistoryItem,  // one element of a history
  kDelay,        // that element's "delay"
};

// An entry's record takes about as much room as this many texts.
constexpr std::size_t kRecordValues = 8;
// Longest key gathered to be compared with the words read ("proxies",
// "type", "history", …); a longer one is none of them.
constexpr std::size_t kLookedAtKey = 32;

std::string too_much_text(std::size_t max_text) {
  return "JSON 数据过大: 保留的文本超过 " + std::to_string(max_text) + " 字节";
}

}  // namespace

struct ProxyTableReader::Impl final : json::PushHandler {
  Impl(std::size_t values, std::size_t text) : max_values(values), max_text(text), parser(*this) {}

  // The slot of the value that starts now (arrays: their next element).
  Slot next_slot() const {
    if (open.empty()) return Slot::kRoot;
    switch (open.back()) {
      case Slot::kAll: return Slot::kMember;
      case Slot::kHistory:
      case Slot::kTestHistory: return Slot::kHistoryItem;
      case Slot::kRoot:
      case Slot::kProxies:
      case Slot::kEntry:
      case Slot::kExtra:
      case Slot::kTest:
      case Slot::kHistoryItem: return pending;
      default: return Slot::kSkip;
    }
  }
  Slot take_slot() {
    const Slot slot = next_slot();
    pending = Slot::kSkip;
    if (slot == Slot::kHistoryItem) last_delay = 0;  // an element that gives none counts as 0
    return slot;
  }

  // Counts one kept value (a record counts as kRecordValues) and its text.
  bool count(std::size_t text_bytes, std::size_t weight = 1) {
    values += weight;
    if (values > max_values) {
      error = json::too_many_values(max_values);
      return false;
    }
    if (text_bytes > max_text - text) {
      error = too_much_text(max_text);
      return false;
    }
    text += text_bytes;
    return true;
  }

  // A value of another kind than its slot reads: what a reader of the
  // whole reply would then see. False when the budget ran out.
  bool other_kind(Slot slot) {
    switch (slot) {
      case Slot::kProxies: table.clear(); break;
      case Slot::kEntry:
        if (!count(name.size(), kRecordValues)) return false;
        table.insert_or_assign(name, ProxyEntry{});
        break;
      case Slot::kType: entry.type.clear(); break;
      case Slot::kNow: entry.now.clear(); break;
      case Slot::kUdp: entry.udp = false; break;
      case Slot::kAll: entry.all.clear(); break;
      case Slot::kHistory: history_delay = 0; break;
      case Slot::kExtra: tests.clear(); break;
      case Slot::kTest:
        if (!count(test.size())) return false;
        tests.insert_or_assign(test, 0);
        break;
      case Slot::kTestHistory: test_delay = 0; break;
      case Slot::kDelay: last_delay = 0; break;
      default: break;
    }
    return true;
  }

  bool null() override { return other_kind(take_slot()); }
  bool boolean(bool v) override {
    const Slot slot = take_slot();
    if (slot != Slot::kUdp) return other_kind(slot);
    entry.udp = v;
    return true;
  }
  bool number_integer(std::int64_t v) override {
    const Slot slot = take_slot();
    if (slot != Slot::kDelay) return other_kind(slot);
    last_delay = v > 0 ? static_cast<std::uint64_t>(v) : 0;
    return true;
  }
  bool number_unsigned(std::uint64_t v) override {
    const Slot slot = take_slot();
    if (slot != Slot::kDelay) return other_kind(slot);
    // Only delays within the signed 64-bit range count.
    last_delay = v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? v : 0;
    return true;
  }
  bool number_float(double) override { return other_kind(take_slot()); }
  bool string(std::string& v) override {
    const Slot slot = take_slot();
    switch (slot) {
      case Slot::kType:
      case Slot::kNow:
        if (!count(v.size())) return false;
        (slot == Slot::kType ? entry.type : entry.now) = std::move(v);
        return true;
      case Slot::kMember:
        if (!count(v.size())) return false;
        entry.all.push_back(std::move(v));
        return true;
      default:
        return other_kind(slot);
    }
  }

  bool key(std::string& k) override {
    switch (open.back()) {
      case Slot::kRoot: pending = k == "proxies" ? Slot::kProxies : Slot::kSkip; break;
      case Slot::kProxies:
        name = std::move(k);
        pending = Slot::kEntry;
        break;
      case Slot::kEntry:
        pending = k == "type"      ? Slot::kType
                  : k == "now"     ? Slot::kNow
                  : k == "udp"     ? Slot::kUdp
                  : k == "all"     ? Slot::kAll
                  : k == "history" ? Slot::kHistory
                  : k == "extra"   ? Slot::kExtra
                                   : Slot::kSkip;
        break;
      case Slot::kExtra:
        test = std::move(k);
        pending = Slot::kTest;
        break;
      case Slot::kTest: pending = k == "history" ? Slot::kTestHistory : Slot::kSkip; break;
      case Slot::kHistoryItem: pending = k == "delay" ? Slot::kDelay : Slot::kSkip; break;
      default: pending = Slot::kSkip; break;
    }
    return true;
  }

  bool start(bool object) {
    const Slot slot = take_slot();
    Slot role = Slot::kSkip;
    const bool fits = object ? slot == Slot::kRoot || slot == Slot::kProxies || slot == Slot::kEntry ||
                                   slot == Slot::kExtra || slot == Slot::kTest || slot == Slot::kHistoryItem
                             : slot == Slot::kAll || slot == Slot::kHistory || slot == Slot::kTestHistory;
    if (fits) {
      role = slot;
      switch (slot) {
        case Slot::kProxies: table.clear(); break;
        case Slot::kEntry:
          if (!count(name.size(), kRecordValues)) return false;
          entry = ProxyEntry{};
          history_delay = 0;
          tests.clear();
          break;
        case Slot::kAll: entry.all.clear(); break;
        case Slot::kHistory:
        case Slot::kTestHistory: last_delay = 0; break;
        case Slot::kExtra: tests.clear(); break;
        case Slot::kTest:
          if (!count(test.size())) return false;
          test_delay = 0;
          break;
        default: break;
      }
    } else if (!other_kind(slot)) {
      return false;
    }
    open.push_back(role);
    return true;
  }
  bool start_object() override { return start(true); }
  bool start_array() override { return start(false); }

  bool end() {
    const Slot role = open.back();
    open.pop_back();
    switch (role) {
      case Slot::kEntry:
        entry.delay = history_delay;
        for (const auto& [address, delay] : tests) {  // byte order of the addresses
          if (entry.delay != 0) break;
          entry.delay = delay;
        }
        table.insert_or_assign(std::move(name), std::move(entry));
        break;
      case Slot::kHistory: history_delay = last_delay; break;
      case Slot::kTestHistory: test_delay = last_delay; break;
      case Slot::kTest: tests.insert_or_assign(test, test_delay); break;
      default: break;
    }
    return true;
  }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }

  std::optional<std::size_t> text_room(bool is_key) override {
    long_key_is_other = false;
    if (is_key) {
      switch (open.back()) {
        case Slot::kProxies:  // a name, kept
        case Slot::kExtra:    // an address, kept while its entry is read
          return max_text - text;
        case Slot::kRoot:
        case Slot::kEntry:
        case Slot::kTest:
        case Slot::kHistoryItem:
          long_key_is_other = true;  // compared with short words only
          return kLookedAtKey;
        default: return std::nullopt;
      }
    }
    const Slot slot = next_slot();
    if (slot == Slot::kType || slot == Slot::kNow || slot == Slot::kMember) return max_text - text;
    return std::nullopt;
  }
  bool text_too_long() override {
    if (long_key_is_other) return true;  // handed over empty: a key no word matches
    error = too_much_text(max_text);
    return false;
  }

  Error failed(const std::string& message) {
    if (failure.empty()) failure = message.empty() ? error : message;
    return fail(failure);
  }

  const std::size_t max_values;
  const std::size_t max_text;
  json::PushParser parser;
  std::vector<Slot> open;  // the role of each open container
  Slot pending = Slot::kSkip;
  std::size_t values = 0;
  std::size_t text = 0;
  ProxyTable table;
  // The entry being read.
  std::string name;
  ProxyEntry entry;
  std::uint64_t history_delay = 0;
  std::map<std::string, std::uint64_t, std::less<>> tests;  // address → its last delay
  std::string test;
  std::uint64_t test_delay = 0;
  std::uint64_t last_delay = 0;  // of the last history element so far
  bool long_key_is_other = false;  // the text being read is a key only looked at
  std::string error;
  std::string failure;
};

ProxyTableReader::ProxyTableReader(std::size_t max_values, std::size_t max_text)
    : impl_(std::make_unique<Impl>(max_values, max_text)) {}
ProxyTableReader::~ProxyTableReader() = default;

Result<void> ProxyTableReader::feed(std::string_view piece) {
  if (auto r = impl_->parser.feed(piece); !r.ok()) return impl_->failed(r.error());
  return {};
}

Result<ProxyTable> ProxyTableReader::finish() {
  if (auto r = impl_->parser.finish(); !r.ok()) return impl_->failed(r.error());
  return std::move(impl_->table);
}

Result<ProxyTable> read_proxy_table(std::string_view reply, std::size_t max_values,
                                    std::size_t max_text) {
  ProxyTableReader reader(max_values, max_text);
  if (auto r = reader.feed(reply); !r.ok()) return Error{r.error()};
  return reader.finish();
}

}  // namespace zarn::proxy
