#pragma once
// Events to the page: evaluated in the view on the main thread, through the key-checked dispatcher,
// once the page has loaded (an event to a page not yet made, or let go, brings it up).
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/gtk/page/page_host.h"
#include "shell/services.h"

namespace hushlet::shell::gtk {

std::unique_ptr<EventEmitter> make_event_emitter(MainThread& main_thread, PageHost& page, std::string key);

}  // namespace hushlet::shell::gtk
