// SHA-256 over a stream of chunks (OpenSSL libcrypto), for checking and
// logging downloaded files without holding them in memory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zarn::crypto {

/// An incremental SHA-256. Not copyable; one digest per object.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  /// The digest of everything given so far, as 64 lower-case hex digits.
  /// Call once.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The digest of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace zarn::crypto
