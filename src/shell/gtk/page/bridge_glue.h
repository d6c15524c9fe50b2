#pragma once
// Connects the page's script to the Bridge: the injected script at document start and the
// script message handler whose replies go back through the main thread.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "shell/bridge.h"

namespace hushlet::shell::gtk {

// A fresh per-run request key: 256 bits from the kernel's CSPRNG, as hex.
Result<std::string> new_request_key();

class BridgeGlue {
 public:
  // Installs the script and the handler on `content`, the manager that `view` uses.
  // `hotkeys_supported` tells the page whether the desktop offers any global hotkey.
  BridgeGlue(WebKitUserContentManager* content, WebKitWebView* view, MainThread& main_thread,
             std::unique_ptr<Bridge> bridge, const std::string& key, bool hotkeys_supported);
  BridgeGlue(const BridgeGlue&) = delete;
  BridgeGlue& operator=(const BridgeGlue&) = delete;

 private:
  static void on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                         gpointer self);

  WebKitWebView* view_;
  MainThread& main_thread_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace hushlet::shell::gtk
