#pragma once
// Serves the page embedded in the executable from its own secure scheme.
#include <webkit2/webkit2.h>

namespace hushlet::shell::gtk {

void register_page_scheme(WebKitWebContext* context);

}  // namespace hushlet::shell::gtk
