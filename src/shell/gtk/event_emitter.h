#pragma once
// Events to the page: evaluated in the view on the main thread, through the key-checked dispatcher.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/services.h"

namespace hushlet::shell::gtk {

std::unique_ptr<EventEmitter> make_event_emitter(MainThread& main_thread, WebKitWebView* view, std::string key);

}  // namespace hushlet::shell::gtk
