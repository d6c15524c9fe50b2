#include <gtest/gtest.h>

#include "shell/embedded_asset.h"

namespace hushlet::shell {

// The page built into this executable must carry its entry document, and every asset must decode.
TEST(EmbeddedAssets, PageHasIndexAndEveryAssetDecodes) {
  ASSERT_NE(find_asset(page::assets(), "/index.html"), nullptr);
  for (const auto& asset : page::assets()) {
    auto bytes = decompress(asset);
    ASSERT_TRUE(bytes) << asset.path << ": " << bytes.error();
    EXPECT_FALSE(bytes->empty()) << asset.path;
  }
  auto html = decompress(*find_asset(page::assets(), "/index.html"));
  EXPECT_NE(html->find("<div id=\"app\">"), std::string::npos);
}

TEST(EmbeddedAssets, CorruptDataIsAnError) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  EmbeddedAsset bad{"/x", "text/plain", junk};
  EXPECT_FALSE(decompress(bad));
  EXPECT_EQ(find_asset(page::assets(), "/missing"), nullptr);
}

}  // namespace hushlet::shell
