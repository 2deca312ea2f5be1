// What a downloaded geo-data file must be before it may replace the one the
// core reads, judged as the body streams by: a MaxMind database carries its
// metadata marker, a geodata list reads as a whole sequence of entries, an
// address list holds only address blocks of its family, and no file is a
// web page (an error page of a CDN, a captive portal's sign-in page).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace zarn::proxy {

/// Bytes of a download's start that the web-page check looks at.
inline constexpr std::size_t kGeoHeadBytes = 512;
/// Bytes of a download's end in which a MaxMind database keeps its
/// metadata marker (libmaxminddb searches that far back).
inline constexpr std::size_t kGeoTailBytes = 128 * 1024;

/// The first and (when kept) the last bytes of a download as it streams by.
class GeoSample {
 public:
  explicit GeoSample(bool keep_tail = true) : keep_tail_(keep_tail) {}
  void add(std::string_view chunk);
  const std::string& head() const { return head_; }
  /// The last kGeoTailBytes (fewer when the body is shorter; none when the
  /// tail is not kept).
  std::string_view tail() const;

 private:
  bool keep_tail_;
  std::string head_;
  std::string tail_;
};

/// A geodata list (geosite.dat, geoip.dat: a GeoSiteList or GeoIPList
/// message) read as it streams: one or more entries, each its field 1 (tag
/// byte 0x0A, a varint length, that many bytes), ending exactly at the end
/// of the body. An entry opens with its own field 1, the code the core
/// looks it up by (0x0A, a varint length of at least 1 that fits in the
/// entry): the core's default loader reads every entry that way. Varints
/// are read as protobuf reads them: at most 10 bytes, no overflow. Holds a
/// few counters whatever the body's length.
class GeodataReader {
 public:
  /// Reads the next piece; false once the body cannot be a geodata list.
  bool add(std::string_view chunk);
  /// Empty when the body read so far is a whole list; else why not.
  std::string verdict() const;

 private:
  enum class State { kTag, kLength, kCodeTag, kCodeLength, kRest };
  bool read_varint(unsigned char byte);
  bool refuse(std::string why);

  State state_ = State::kTag;
  std::uint64_t offset_ = 0;     // bytes read
  std::uint64_t entries_ = 0;    // entries begun
  std::uint64_t left_ = 0;       // bytes of the current entry still to come
  std::uint64_t varint_ = 0;     // the varint being read
  unsigned varint_bytes_ = 0;    // its bytes read
  std::string refusal_;
};

/// An address list (all_cn.txt: IPv4, all_cn_ipv6.txt: IPv6) read as it
/// streams, line by line as the core's text rule sets are read: lines split
/// at LF, each trimmed of white space (so CR LF endings pass); a blank
/// line, or one that starts with "#" or "//", is skipped; every other line
/// must be an address block of the list's family as the core's CIDR reader
/// takes one ("1.0.1.0/24", "2001:250::/35": the "/length" is required),
/// and at least one must be there. Holds at most one line of
/// kMaxLineBytes; a longer line passes only as a comment.
class AddressListReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 4096;
  /// `family`: 4 or 6.
  explicit AddressListReader(int family) : family_(family) {}
  int family() const { return family_; }
  bool add(std::string_view chunk);
  std::string verdict() const;

 private:
  bool end_line(std::string_view line);
  bool refuse(std::string why);

  int family_;
  std::string line_;          // the line being read, leading spaces left out
  bool skipping_ = false;     // in a comment longer than kMaxLineBytes
  std::uint64_t line_no_ = 1;
  std::uint64_t blocks_ = 0;
  std::string refusal_;
};

/// Whether a download is of the kind of the file `name` (by its name:
/// ".mmdb", ".dat", "all_cn.txt", "all_cn_ipv6.txt"; other names are only
/// checked for a web page), fed piece by piece as it arrives.
class GeoKindCheck {
 public:
  explicit GeoKindCheck(std::string_view name);
  /// Reads the next piece; false once the body is known not to be of its
  /// kind and verdict() says why (the rest need not be downloaded).
  bool add(std::string_view chunk);
  /// Whether the whole body read is of its kind; fails with the reason
  /// shown to the owner.
  Result<void> verdict() const;

 private:
  enum class Kind { kOther, kMmdb, kGeodata, kAddressList };
  Kind kind_;
  GeoSample sample_;
  GeodataReader geodata_;
  AddressListReader list_;
};

}  // namespace zarn::proxy
