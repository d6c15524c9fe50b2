/*
 * Unpacks the embedded page files into a map by path and picks which one a request path shows.
 * load() checks that each file named in the route table is there, so page() finds a file for a
 * route from match(). find() looks up a file by its exact path.
 */
#include "pages.h"

namespace hushlet::noteserver {

Result<Pages> Pages::load(std::span<const shell::EmbeddedAsset> assets, bool create_pages) {
  Pages pages;
  pages.create_pages_ = create_pages;
  for (const auto& asset : assets) {
    auto body = shell::decompress(asset);
    if (!body) return fail(body.error());
    pages.files_.emplace(std::string(asset.path), File{std::string(asset.mime), std::move(*body)});
  }
  for (const auto& route : kPageRoutes) {
    for (auto file : {route.file, route.off_file}) {
      if (!file.empty() && !pages.find(file)) return fail("The pages have no " + std::string(file));
    }
  }
  return pages;
}

const PageRoute* Pages::match(std::string_view path) {
  for (const auto& route : kPageRoutes) {
    if (!route.segment) {
      if (path == route.prefix) return &route;
      continue;
    }
    if (!path.starts_with(route.prefix)) continue;
    auto segment = path.substr(route.prefix.size());
    // "/n/abc" matches, but "/n/" and "/n/a/b" don't: the segment must be non-empty and hold no
    // slash.
    if (!segment.empty() && segment.find('/') == std::string_view::npos) return &route;
  }
  return nullptr;
}

const Pages::File* Pages::page(const PageRoute& route) const {
  return find(!create_pages_ && !route.off_file.empty() ? route.off_file : route.file);
}

const Pages::File* Pages::find(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace hushlet::noteserver
