#include "core/hotkey.h"

#include <chrono>
#include <mutex>

#include "core/accelerator.h"
#include "core/settings.h"

namespace hushlet {
namespace {

// Whole commands run one at a time, so a registration and the state that describes it always
// come from the same command. The status read does not take it: it must never wait for a command.
std::mutex command_lock;

constexpr std::chrono::milliseconds kSettleRetry{100};

bool read_enabled(AppState& s) {
  std::lock_guard lock(s.enabled_lock);
  return s.hotkey_enabled;
}

std::optional<std::string> read_accelerator(AppState& s) {
  std::lock_guard lock(s.accelerator_lock);
  return s.hotkey_accelerator;
}

HotkeyRegistration outcome_of(const Result<void>& registered) {
  if (registered) return {.registered = true, .reason = {}};
  return {.registered = false, .reason = registered.error()};
}

}  // namespace

HotkeyRegistration apply_hotkey(App& app, bool enabled, const std::optional<std::string>& accelerator) {
  auto* service = app.services.hotkeys;
  if (!service) return {};
  // Always first: switching off, clearing or a refused combination must drop the old one too.
  (void)service->remove_all();
  if (!enabled || !accelerator) return {};
  auto hotkey = parse_accelerator(*accelerator);
  if (!hotkey) return {};
  return outcome_of(service->register_hotkey(*hotkey));
}

void store_registration(AppState& s, const HotkeyRegistration& registration) {
  std::lock_guard lock(s.registered_lock);
  s.hotkey_registered = registration.registered;
  s.hotkey_reason = registration.registered ? std::string() : registration.reason;
}

void hotkey_registration_settled(App& app, const shell::Hotkey& hotkey, const Result<void>& outcome) {
  // This runs on the main thread and must not wait for a command. One under way may have been
  // answered "not confirmed yet" for this very hotkey (the settings view rechecks as it opens):
  // the answer is looked at again once the command is done, not lost.
  std::unique_lock command(command_lock, std::try_to_lock);
  if (!command.owns_lock()) {
    if (auto* main = app.services.main_thread)
      main->post_after(kSettleRetry, [&app, hotkey, outcome] { hotkey_registration_settled(app, hotkey, outcome); });
    return;
  }
  if (!read_enabled(app.state)) return;
  const auto accelerator = read_accelerator(app.state);
  if (!accelerator) return;
  const auto current = parse_accelerator(*accelerator);
  if (!current || *current != hotkey) return;
  store_registration(app.state, outcome_of(outcome));
  command.unlock();
  // An open settings view (and the main view's hint) show the answer as it comes; a page not
  // up now asks for the status when it loads, so none is brought up for this.
  if (auto* events = app.services.events) (void)events->emit_if_open("hotkey-changed", hotkey_status(app));
}

nlohmann::ordered_json hotkey_status(App& app) {
  AppState& s = app.state;
  std::lock_guard enabled(s.enabled_lock);
  std::lock_guard accelerator(s.accelerator_lock);
  std::lock_guard registered(s.registered_lock);
  nlohmann::ordered_json status;
  status["enabled"] = s.hotkey_enabled;
  status["accelerator"] = s.hotkey_accelerator ? nlohmann::ordered_json(*s.hotkey_accelerator) : nullptr;
  status["registered"] = s.hotkey_registered;
  status["reason"] = s.hotkey_reason.empty() ? nullptr : nlohmann::ordered_json(s.hotkey_reason);
  return status;
}

nlohmann::ordered_json get_hotkey_status(App& app) { return hotkey_status(app); }

Result<nlohmann::ordered_json> set_hotkey(App& app, const std::optional<std::string>& accelerator) {
  if (accelerator && !parse_accelerator(*accelerator)) return fail("'" + *accelerator + "' isn't a valid shortcut");
  std::lock_guard command(command_lock);
  const bool enabled = read_enabled(app.state);
  store_registration(app.state, apply_hotkey(app, enabled, accelerator));
  {
    std::lock_guard lock(app.state.accelerator_lock);
    app.state.hotkey_accelerator = accelerator;
  }
  (void)save_settings(app, enabled, accelerator);  // the change holds for this run even if unsaved
  return hotkey_status(app);
}

nlohmann::ordered_json set_hotkey_enabled(App& app, bool enabled) {
  std::lock_guard command(command_lock);
  const auto accelerator = read_accelerator(app.state);
  store_registration(app.state, apply_hotkey(app, enabled, accelerator));
  {
    std::lock_guard lock(app.state.enabled_lock);
    app.state.hotkey_enabled = enabled;
  }
  (void)save_settings(app, enabled, accelerator);
  return hotkey_status(app);
}

nlohmann::ordered_json recheck_hotkey(App& app) {
  std::lock_guard command(command_lock);
  const bool enabled = read_enabled(app.state);
  const auto accelerator = read_accelerator(app.state);
  store_registration(app.state, apply_hotkey(app, enabled, accelerator));
  return hotkey_status(app);
}

}  // namespace hushlet
