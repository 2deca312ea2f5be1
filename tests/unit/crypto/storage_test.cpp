#include "crypto/storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/files.hpp"
#include "sys/random.hpp"
#include "text/base64.hpp"

namespace zarn::crypto {
namespace {

namespace fs = std::filesystem;

// A data folder and a fake /sys/class/net with one interface address.
class StoreTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = (dir_ / "data").string();
    net_ = (dir_ / "net").string();
    set_address("eth0", "aa:bb:cc:dd:ee:01\n");
  }

  static void put(const fs::path& p, const std::string& content) { testing_support::put(p, content); }
  static std::string get(const fs::path& p) { return testing_support::slurp(p); }
  void set_address(const std::string& iface, const std::string& content) {
    put(fs::path(net_) / iface / "address", content);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  Result<std::string> load_quiet(std::string* log = nullptr) {
    testing::internal::CaptureStdout();
    auto r = load_subscription(data_, net_);
    const std::string out = testing::internal::GetCapturedStdout();
    if (log) *log = out;
    return r;
  }

  std::string data_, net_;
};

TEST_F(StoreTest, RoundTripsTextsByteForByte) {
  for (const std::string& text : {std::string(""), std::string("proxies: []"),
                                 std::string("a: 1\r\nb: \"香港\"\n"), std::string(70000, 'x')}) {
    testing::internal::CaptureStdout();
    ASSERT_TRUE(save_subscription(data_, text, net_).ok());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(get(subscribe_enc_path(data_)).empty());
    auto back = load_quiet();
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, text);
  }
}

TEST_F(StoreTest, ATextWhoseAliasesExpandPastTheReadersBudgetIsRefused) {
  ASSERT_TRUE(save_subscription(data_, "kept", net_).ok());
  // Five levels of ten aliases: some 300 bytes whose copies come to over 100,000 values.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'f'; ++level) {
    bomb += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(level - 1);
    bomb += "]\n";
  }
  auto r = save_subscription(data_, bomb, net_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("订阅检查失败: YAML 别名展开超出上限（", 0), 0u) << r.error();
  EXPECT_EQ(*load_quiet(), "kept");
  // Anchors used as people use them are stored.
  const std::string shared =
      "b: &b {type: ss, port: 1}\nproxies:\n  - {<<: *b, name: x}\n  - {<<: *b, name: y}\n";
  ASSERT_TRUE(save_subscription(data_, shared, net_).ok());
  EXPECT_EQ(*load_quiet(), shared);
}

// A text whose one anchored text, aliased `aliases` times, makes its plain
// twin `expanded` bytes long (each "*a" becomes the text: length - 2 more;
// the mark "&a " goes).
std::string text_expanding_to(std::size_t expanded, std::size_t aliases) {
  const std::string head = "a: &a ", mid = "\nb: [", tail = "]\n";
  const std::size_t fixed = head.size() - 3 + mid.size() + tail.size() + 2 + (aliases - 1) * 4;
  // expanded = fixed + length + aliases * (length - 2) + a comment of at
  // least two bytes ("#" and its line feed)
  const std::size_t length = (expanded - fixed + 2 * aliases - 2) / (aliases + 1);
  std::string text = head + std::string(length, 'x') + mid;
  for (std::size_t i = 0; i < aliases; ++i) text += i == 0 ? "*a" : ", *a";
  text += tail;
  // The rest as a comment that stays in the text.
  const std::size_t now = text.size() - 3 + aliases * (length - 2);
  text += "#" + std::string(expanded - now - 2, 'c') + "\n";
  return text;
}

TEST_F(StoreTest, AliasesMayExpandATextAsFarAsThePathsLongestPlainText) {
  // The store's own limit, full: 12 MiB less the tag, as a plain text.
  const std::string full = text_expanding_to(kMaxStoreTextBytes, 40);
  testing::internal::CaptureStdout();
  auto saved = save_subscription(data_, full, net_);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*load_quiet(), full);
  auto past = save_subscription(data_, text_expanding_to(kMaxStoreTextBytes + 1, 40), net_);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().rfind("订阅检查失败: YAML 别名展开超出上限（展开后约 " +
                                   std::to_string(kMaxStoreTextBytes + 1) + " 字节，超过 " +
                                   std::to_string(kMaxStoreTextBytes) + " 字节；",
                               0),
            0u)
      << past.error();
  // A caller whose texts come from a shorter source (a subscription line)
  // passes its own limit.
  const std::string eight = text_expanding_to(8u << 20, 40);
  EXPECT_FALSE(save_subscription(data_, eight, net_, (8u << 20) - 1).ok());
  EXPECT_EQ(*load_quiet(), full);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(save_subscription(data_, eight, net_, 8u << 20).ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(*load_quiet(), eight);
}

TEST_F(StoreTest, FilesAreOwnerOnlyAndStoreIsPlainBase64) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(save_subscription(data_, "secret: 1", net_).ok());
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("订阅配置已成功以设备专属密钥加密保存至 " + subscribe_enc_path(data_)), std::string::npos);
  EXPECT_EQ(mode_of(subscribe_enc_path(data_)), 0600u);
  EXPECT_EQ(mode_of(fs::path(data_) / ".dev_salt"), 0600u);
  const std::string salt = get(fs::path(data_) / ".dev_salt");
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(salt.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string enc = get(subscribe_enc_path(data_));
  EXPECT_EQ(enc.find('\n'), std::string::npos);
  EXPECT_EQ(enc.find("secret"), std::string::npos);
  EXPECT_TRUE(text::base64_decode_strict(enc).ok());
}

TEST_F(StoreTest, KeyIsStableForSaltAndIdentity) {
  // The mixing constants are part of the store format; this pins them.
  put(fs::path(data_) / ".dev_salt", "00112233445566778899aabbccddeeff");
  auto key = derive_device_key(data_, net_);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 64u);
  // Worked out independently of this code.
  EXPECT_EQ(sys::hex_lower(*key),
            "62c2326b59a7caed8c60a2b15b99bf6b09c9959b6d2b270aca8eb064f2ed8966"
            "940319b4b3b808336b52922dd9e707527b622cab402acb3b4f75a096850e5017");
}

TEST_F(StoreTest, SaltIsTrimmedAtTheEndOnly) {
  put(fs::path(data_) / ".dev_salt", "  0123456789abcdef0123");
  const auto plain = derive_device_key(data_, net_);
  put(fs::path(data_) / ".dev_salt", "  0123456789abcdef0123\n \r\n  ");
  EXPECT_EQ(*derive_device_key(data_, net_), *plain);
  put(fs::path(data_) / ".dev_salt", "0123456789abcdef0123");
  EXPECT_NE(*derive_device_key(data_, net_), *plain) << "leading blanks are part of the salt";
}

TEST_F(StoreTest, ShortSaltIsReplacedAndOldStoreIsLost) {
  // Unmasking with the wrong key yields random bytes, and a short random
  // text is valid UTF-8 often enough to pass as a store: keep it long.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(save_subscription(data_, std::string(256, 'o'), net_).ok());
  testing::internal::GetCapturedStdout();
  put(fs::path(data_) / ".dev_salt", "0123456789abcde");  // 15 characters
  std::string log;
  auto r = load_quiet(&log);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "未找到有效的订阅配置");
  EXPECT_NE(log.find("WARN 解密 subscribe.enc 失败 (可能硬件变动或损坏): "), std::string::npos) << log;
  EXPECT_EQ(get(fs::path(data_) / ".dev_salt").size(), 32u);
}

TEST_F(StoreTest, OtherDeviceCannotRead) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(save_subscription(data_, std::string(256, 'm'), net_).ok());
  testing::internal::GetCapturedStdout();
  set_address("eth0", "aa:bb:cc:dd:ee:02\n");
  EXPECT_FALSE(load_quiet().ok());
}

TEST_F(StoreTest, IdentityPicksTheFirstQualifyingAddress) {
  fs::remove_all(net_);
  set_address("eth0", "\n");  // too short: skipped
  set_address("br-lan", "  11:22:33:44:55:66  \n");
  set_address("zz9", "99:99:99:99:99:99\n");
  EXPECT_EQ(device_identity(net_), "11:22:33:44:55:66");
  fs::remove_all(fs::path(net_) / "br-lan");
  EXPECT_EQ(device_identity(net_), "99:99:99:99:99:99") << "then the listing";
  fs::remove_all(net_);
  EXPECT_FALSE(device_identity(net_).empty()) << "host name or the fixed label";
}

TEST_F(StoreTest, LegacyFilesAreMigratedAndKept) {
  put(fs::path(data_) / "subscription.yaml", " \n\t\n");
  put(fs::path(data_) / "clash.yaml", "proxies: []\n");
  auto r = load_quiet();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "proxies: []\n");
  EXPECT_TRUE(fs::exists(fs::path(data_) / "clash.yaml"));
  EXPECT_TRUE(fs::exists(subscribe_enc_path(data_)));
  fs::remove(fs::path(data_) / "clash.yaml");
  EXPECT_EQ(*load_quiet(), "proxies: []\n") << "now read from the store";
}

TEST_F(StoreTest, BrokenStoresFallBackToLegacy) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(save_subscription(data_, "abcd", net_).ok());  // 10 bytes: "==" padding
  testing::internal::GetCapturedStdout();
  std::string enc = get(subscribe_enc_path(data_));
  put(fs::path(data_) / "subscription.yaml", "legacy: 1\n");
  while (!enc.empty() && enc.back() == '=') enc.pop_back();
  put(subscribe_enc_path(data_), enc);  // padding missing
  std::string log;
  auto r = load_quiet(&log);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "legacy: 1\n");
  EXPECT_NE(log.find("Base64 解码失败: "), std::string::npos) << log;
}

TEST_F(StoreTest, UntaggedStoreOfValidTextIsReturned) {
  auto key = derive_device_key(data_, net_);
  put(subscribe_enc_path(data_), "  " + text::base64_encode(xor_with_device_key("plain: 1", *key)) + "\n");
  auto r = load_quiet();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "plain: 1");
  // Tagged, but the rest is not UTF-8.
  put(subscribe_enc_path(data_), text::base64_encode(xor_with_device_key("SUBV1\n\xff", *key)));
  std::string log;
  EXPECT_FALSE(load_quiet(&log).ok());
  EXPECT_NE(log.find("UTF-8 解码失败: "), std::string::npos);
}

TEST_F(StoreTest, SaltThatCannotBeReadOrWrittenFailsTheSaveAndKeepsTheStore) {
  testing::internal::CaptureStdout();
  ASSERT_TRUE(save_subscription(data_, "kept", net_).ok());
  testing::internal::GetCapturedStdout();
  const std::string stored = get(subscribe_enc_path(data_));
  const fs::path salt = fs::path(data_) / ".dev_salt";
  const std::string old_salt = get(salt);

  // A folder or a FIFO where the salt should be: no new salt replaces it,
  // nothing is stored with a key that could not be had again, and nothing
  // waits for a FIFO writer.
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
    std::string error;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       "写入加密订阅文件失败: 读取设备盐值失败: 不是普通文件"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "写入加密订阅文件失败: 读取设备盐值失败: 不是普通文件"},
  };
  for (const auto& c : cases) {
    fs::remove_all(salt);
    c.make(salt);
    auto r = save_subscription(data_, "new", net_);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(get(subscribe_enc_path(data_)), stored) << c.what;
    EXPECT_FALSE(fs::is_regular_file(salt)) << c.what << ": the salt was replaced";
    std::string log;
    EXPECT_FALSE(load_quiet(&log).ok()) << c.what;
    EXPECT_NE(log.find("读取设备盐值失败: 不是普通文件"), std::string::npos) << log;
  }

  // With the salt back, the store reads as it was.
  fs::remove_all(salt);
  put(salt, old_salt);
  EXPECT_EQ(load_quiet().value_or("?"), "kept");
}

TEST_F(StoreTest, NewSaltThatCannotBeWrittenFailsTheSave) {
  // The data folder is a link to nowhere: the salt is missing, and a new
  // one has nowhere to go.
  fs::create_symlink(dir_ / "gone", data_);
  auto r = save_subscription(data_, "text", net_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "写入加密订阅文件失败: 保存设备盐值失败: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(StoreTest, SaveRefusesATextWhoseStoreCouldNotBeReadBack) {
  // Base64 of the 6-byte tag and the text must fit the read cap.
  const std::size_t largest = kMaxStoreFileBytes / 4 * 3 - 6;
  ASSERT_EQ(largest, kMaxStoreTextBytes);
  put(fs::path(data_) / "subscription.yaml", "legacy: 1\n");
  testing::internal::CaptureStdout();
  auto big = save_subscription(data_, std::string(largest + 1, 'a'), net_);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "写入加密订阅文件失败: 订阅内容过大 (" + std::to_string(largest + 1) +
                             " 字节，加密后超过 16777216 字节上限)");
  EXPECT_FALSE(fs::exists(subscribe_enc_path(data_)));

  const std::string fits(largest, 'b');
  testing::internal::CaptureStdout();
  ASSERT_TRUE(save_subscription(data_, fits, net_).ok());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(fs::file_size(subscribe_enc_path(data_)), kMaxStoreFileBytes);
  auto back = load_quiet();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(*back == fits) << "the legacy file must not replace a saved store";
}

TEST_F(StoreTest, StoreThatIsNotARegularFileFallsBackWithoutWaiting) {
  fs::create_directories(data_);
  ASSERT_EQ(::mkfifo(subscribe_enc_path(data_).c_str(), 0600), 0);
  put(fs::path(data_) / "clash.yaml", "legacy: 2\n");
  std::string log;
  auto r = load_quiet(&log);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "legacy: 2\n");
  EXPECT_NE(log.find("解密 subscribe.enc 失败 (可能硬件变动或损坏): 不是普通文件"), std::string::npos) << log;
}

}  // namespace
}  // namespace zarn::crypto
