#pragma once
// The pages the server shows (ui/reader, ui/share…): their files, unpacked once at start-up, and
// the table of which path shows which page.
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "shell/embedded_asset.h"
#include "shell/result.h"

namespace hushlet::pages {
// The built pages (ui/vite.pages.config.ts), generated at build time.
std::span<const hushlet::shell::EmbeddedAsset> assets();
}  // namespace hushlet::pages

namespace hushlet::noteserver {

struct PageRoute {
  // The path is `prefix` plus one segment (an id) when `segment`, else exactly `prefix`.
  std::string_view prefix;
  bool segment;
  std::string_view pattern;  // how logs and metrics name it
  std::string_view file;
  // A page that makes notes: with the sharing pages turned off (--create-page off) this file shows
  // in its place. Empty for a page that is always on.
  std::string_view off_file;
};

// Every page, GET (and HEAD) only.
inline constexpr PageRoute kPageRoutes[] = {
    {"/n/", true, "/n/{id}", "/reader/index.html", ""},
    {"/", false, "/", "/share/index.html", "/share/off.html"},
    // Answers a request for a secret: it stores what it seals, so the same switch turns it off.
    {"/r/", true, "/r/{id}", "/answer/index.html", "/answer/off.html"},
};

class Pages {
 public:
  struct File {
    std::string mime;
    std::string body;
  };

  // Fails when a page of the table has no file among `assets`.
  static Result<Pages> load(std::span<const shell::EmbeddedAsset> assets, bool create_pages = true);

  // The page `path` shows, or null.
  static const PageRoute* match(std::string_view path);
  // What the page shows on this server.
  const File* page(const PageRoute& route) const;
  // A file by its path ("/assets/reader-1a2b.js").
  const File* find(std::string_view path) const;

 private:
  std::map<std::string, File, std::less<>> files_;
  bool create_pages_ = true;
};

}  // namespace hushlet::noteserver
