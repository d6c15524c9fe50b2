#include "shell/gtk/page/bridge_glue.h"

#include <sys/random.h>

#include <array>
#include <cstdio>

#include "core/config.h"
#include "shell/page_script.h"

namespace hushlet::shell::gtk {

namespace {

constexpr char kHandler[] = "hushlet";

}  // namespace

Result<std::string> new_request_key() {
  std::array<unsigned char, 32> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    return fail("no random bytes for the request key");
  std::string hex;
  for (unsigned char b : bytes) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    hex += pair;
  }
  return hex;
}

BridgeGlue::BridgeGlue(WebKitUserContentManager* content, WebKitWebView* view, MainThread& main_thread,
                       std::unique_ptr<Bridge> bridge, const std::string& key, bool hotkeys_supported)
    : view_(view), main_thread_(main_thread), bridge_(std::move(bridge)) {
  // Top frame only, and only on our own origin: no other page ever sees the key.
  const std::string allow = std::string(config::kPageOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  const std::string source = bridge_script(key, kHandler, hotkeys_supported);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                   G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
}

void BridgeGlue::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* self = static_cast<BridgeGlue*>(data);
  nlohmann::json call;
  if (char* text = jsc_value_to_json(message, 0)) {
    call = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    g_free(text);
  }
  const char* uri = webkit_web_view_get_uri(self->view_);

  webkit_script_message_reply_ref(reply);
  // The reply value is built in the message's own context, which WebKit keeps for its messages.
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  // Called once, from whichever thread finished the call; the web view is answered on the main thread.
  Reply answer = [self, reply, context](Result<Value> result) {
    auto text = std::make_shared<std::string>(
        reply_envelope(result).dump(-1, ' ', false, Value::error_handler_t::replace));
    // As JSON text, parsed by the bridge script: WebKit's transport of an object value does not
    // keep its members in order, and the page relies on the order they were built in.
    auto send = [reply, context, text] {
      JSCValue* value = jsc_value_new_string(context, text->c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      g_object_unref(context);
      webkit_script_message_reply_unref(reply);
    };
    if (self->main_thread_.is_main_thread()) send();
    else self->main_thread_.post(send);
  };
  self->bridge_->handle(call, uri ? uri : "", std::move(answer));
}

}  // namespace hushlet::shell::gtk
