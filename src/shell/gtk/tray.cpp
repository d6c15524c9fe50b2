#include "shell/gtk/tray.h"

namespace hushlet::shell::gtk {
namespace {

// Interim: accepts the spec and shows nothing until the D-Bus item lands.
class GtkTray final : public Tray {
 public:
  Result<void> build(const TrayIconSpec&, std::function<void(TrayClick)>,
                     std::function<void(const std::string&)>) override {
    return {};
  }
};

}  // namespace

std::unique_ptr<Tray> make_tray() { return std::make_unique<GtkTray>(); }

}  // namespace hushlet::shell::gtk
