#include <glib.h>

#include <sys/wait.h>


#include "shell/gtk/services.h"

namespace hushlet::shell::gtk {

namespace {

class XdgOpener final : public UrlOpener {
 public:
  Result<void> open_url(const std::string& url) override {
    // An argument vector, no shell: the address cannot change what runs. Output is dropped because
    // standard error carries only the program's own lines.
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    int status = 0;
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status,
                      &error)) {
      std::string text = std::string("Could not start xdg-open: ") + error->message;
      g_error_free(error);
      return fail(text);
    }
    if (!g_spawn_check_wait_status(status, nullptr)) {
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return fail("xdg-open could not open the address (exit status " + std::to_string(code) + ")");
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<UrlOpener> make_url_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace hushlet::shell::gtk
