#pragma once
// The reader page's files, unpacked once at start-up.
#include <map>
#include <span>
#include <string>

#include "shell/embedded_asset.h"

namespace hushlet::reader {
// The built reader page (ui/reader/), generated at build time.
std::span<const hushlet::shell::EmbeddedAsset> assets();
}  // namespace hushlet::reader

namespace hushlet::noteserver {

class ReaderPage {
 public:
  struct File {
    std::string mime;
    std::string body;
  };

  static Result<ReaderPage> load(std::span<const shell::EmbeddedAsset> assets);

  const File* find(const std::string& path) const;
  const File* index() const { return find("/index.html"); }

 private:
  std::map<std::string, File, std::less<>> files_;
};

}  // namespace hushlet::noteserver
