#include "tray.h"

namespace hushlet {

// Placeholder until the padlock generator lands.
std::string_view tray_icon_png() { return {}; }

}  // namespace hushlet
