#pragma once
// A file carried inside the executable, Brotli-compressed at build time (see cmake/embed_assets.cpp).
#include <span>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace hushlet::shell {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/index-….js"
  std::string_view mime;  // full Content-Type value
  std::span<const unsigned char> brotli;
};

// The asset whose path equals `path`, or nullptr.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The asset's original bytes.
Result<std::string> decompress(const EmbeddedAsset& asset);

}  // namespace hushlet::shell

namespace hushlet::page {
// The built page (ui/), generated at build time.
std::span<const hushlet::shell::EmbeddedAsset> assets();
}  // namespace hushlet::page
