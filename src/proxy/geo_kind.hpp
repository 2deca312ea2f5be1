// What a downloaded geo-data file must look like before it may replace the
// one the core reads: a MaxMind database carries its metadata marker, a
// geodata list starts as one, and no file is a web page (an error page of
// a CDN, a captive portal's sign-in page) served in its place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace zarn::proxy {

/// Bytes of a download's start that the check looks at.
inline constexpr std::size_t kGeoHeadBytes = 512;
/// Bytes of a download's end in which a MaxMind database keeps its
/// metadata marker (libmaxminddb searches that far back).
inline constexpr std::size_t kGeoTailBytes = 128 * 1024;

/// The first and last bytes of a download as it streams by.
class GeoSample {
 public:
  void add(std::string_view chunk);
  const std::string& head() const { return head_; }
  /// The last kGeoTailBytes (fewer when the body is shorter).
  std::string_view tail() const;

 private:
  std::string head_;
  std::string tail_;
};

/// Whether the downloaded body of the file `name` is of its kind (by the
/// name's extension: ".mmdb", ".dat", ".txt"; other names are not checked).
/// Fails with the reason shown to the owner.
Result<void> check_geo_kind(std::string_view name, const GeoSample& sample);

}  // namespace zarn::proxy
