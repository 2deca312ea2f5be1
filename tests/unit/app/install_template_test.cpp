// The package's installation-values template against the reader.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/install_values.hpp"
#include "support/files.hpp"
#include "text/json.hpp"

namespace zarn::app {
namespace {

const std::string kTemplate = std::string(ZARN_TEST_DATA_DIR) + "/../../packaging/openwrt/files/install.json";

TEST(InstallTemplate, ListsEveryKeyTheReaderKnowsEmpty) {
  const std::string text = testing_support::slurp(kTemplate);
  auto doc = json::parse_strict(text);
  ASSERT_TRUE(doc.ok()) << doc.error();
  ASSERT_TRUE(doc->value.is_object());
  std::set<std::string> template_keys;
  for (const auto& [key, value] : doc->value.items()) {
    EXPECT_EQ(value, "") << key;
    template_keys.insert(key);
  }

  // The reader names each value it lacks: read from the empty template, it
  // names every key it knows.
  auto values = read_install_values(kTemplate);
  ASSERT_TRUE(values.ok()) << values.error();
  std::set<std::string> reader_keys;
  const std::string prefix = "安装配置缺少 ";
  for (const auto& line : values->warnings) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    reader_keys.insert(line.substr(prefix.size(), line.find("，") - prefix.size()));
  }
  EXPECT_EQ(template_keys, reader_keys);
  EXPECT_FALSE(reader_keys.empty());
}

}  // namespace
}  // namespace zarn::app
