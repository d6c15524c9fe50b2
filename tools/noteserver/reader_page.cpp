/*
 * Unpacks the embedded reader files into a map by path; load() fails if one won't decompress or
 * "/index.html" is absent, so index() is never null on a page it returned.
 */
#include "reader_page.h"

namespace hushlet::noteserver {

Result<ReaderPage> ReaderPage::load(std::span<const shell::EmbeddedAsset> assets) {
  ReaderPage page;
  for (const auto& asset : assets) {
    auto body = shell::decompress(asset);
    if (!body) return fail(body.error());
    page.files_.emplace(std::string(asset.path), File{std::string(asset.mime), std::move(*body)});
  }
  if (!page.index()) return fail("The reader page has no index.html");
  return page;
}

const ReaderPage::File* ReaderPage::find(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace hushlet::noteserver
