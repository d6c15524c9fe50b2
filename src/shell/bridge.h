#pragma once
// The page's way in: one call {key, name, args} is checked (request key, calling page, permission
// set) and routed either to the core's command table or to one of the shell's own services.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/commands.h"
#include "core/config.h"

namespace hushlet::shell {

struct WindowSize {
  double width = 0;  // logical pixels
  double height = 0;
};

// The page's own window: the core's Window requests plus what the page itself may ask.
// The page-only methods are called on the main thread.
class PageWindow : public Window {
 public:
  virtual void set_size(double width, double height) = 0;
  virtual void start_dragging() = 0;
  virtual WindowSize inner_size() = 0;
  virtual double scale_factor() = 0;
  virtual bool is_visible() = 0;
  virtual bool is_focused() = 0;
};

// "scheme://host[:port]" of an absolute address, lower-case scheme; empty when there is none.
std::string origin_of(std::string_view uri);

// The reply as the page's script receives it: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
// Failures travel as values because the web view would turn a native error into an Error object.
Value reply_envelope(const Result<Value>& result);

class Bridge {
 public:
  Bridge(App& app, PageWindow& window, std::string window_label, std::string key,
         const config::PermissionSet& permissions);

  // One call from the page, on the main thread. `page_uri` is the calling view's current address.
  // `reply` runs exactly once (never for a restart), perhaps later and on a worker thread.
  void handle(const nlohmann::json& message, std::string_view page_uri, Reply reply);

 private:
  void call_service(const std::string& name, const nlohmann::json& args, Reply& reply);

  App& app_;
  PageWindow& window_;
  std::string window_label_;
  std::string key_;
  const config::PermissionSet& permissions_;
};

}  // namespace hushlet::shell
