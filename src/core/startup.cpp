#include "core/startup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/accelerator.h"
#include "core/hotkey.h"
#include "core/settings.h"
#include "core/tray.h"

namespace hushlet {
namespace {

std::string hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(c));
  return buf;
}

// The common invisible format characters (soft hyphen, zero widths, direction marks and
// overrides, the byte order mark): shown as escapes so the line reads as what is stored.
bool is_invisible_format(char32_t c) {
  return c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF;
}

// Debug-style quoting of the stored text: quotes and backslashes escaped, and control and
// separator characters written as escapes so the line stays one readable line.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c != U' ' && is_unicode_white_space(c)) || is_invisible_format(c))
          out += "\\u{" + hex(c) + "}";
        else
          out.append(text, start, pos - start);
    }
  }
  return out + "\"";
}

// Long enough for a desktop that binds without asking (KWin; GNOME once the user has approved
// the app) to answer; short enough that a dialog's wait never holds up the line.
constexpr std::chrono::milliseconds kStartLineWait{1000};

void write_line(const std::string& line) {
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

bool read_registered(AppState& s) {
  std::lock_guard lock(s.registered_lock);
  return s.hotkey_registered;
}

// What the registration is by now: confirmed, or still false while a dialog waits.
void write_pending_start_line(App& app) {
  if (!app.start_line) return;
  write_line(startup_line(app.start_line->enabled, app.start_line->combo, read_registered(app.state)));
  app.start_line.reset();
}

}  // namespace

std::string startup_line(bool enabled, const std::optional<std::string>& combo, bool registered) {
  auto flag = [](bool b) { return b ? "true" : "false"; };
  return std::string("[hushlet] hotkey enabled: ") + flag(enabled) +
         ", combo: " + (combo ? "Some(" + quoted(*combo) + ")" : std::string("None")) +
         ", registered: " + flag(registered);
}

Result<void> setup(App& app) {
  auto [enabled, hotkey] = load_settings(app);
  const auto registration = apply_hotkey(app, enabled, hotkey);
  const bool answer_pending = !registration.registered && app.services.hotkeys &&
                              app.services.hotkeys->answer_pending() && app.services.main_thread;
  if (answer_pending) {
    app.start_line = PendingStartLine{enabled, hotkey};
    app.services.main_thread->post_after(kStartLineWait, [&app] { write_pending_start_line(app); });
  } else {
    write_line(startup_line(enabled, hotkey, registration.registered));
  }

  AppState& s = app.state;
  {
    std::lock_guard lock(s.enabled_lock);
    s.hotkey_enabled = enabled;
  }
  {
    std::lock_guard lock(s.accelerator_lock);
    s.hotkey_accelerator = std::move(hotkey);
  }
  store_registration(s, registration);

  start_receipts(app);
  if (auto tray = build_tray(app); !tray) return tray;

  // Corner rounding and close-to-hide belong to the window itself (the shell's backend).
  if (auto* window = app.services.window) {
    if (std::ranges::find(app.args, "--minimized") != app.args.end()) window->hide();
  }
  return {};
}

void on_hotkey_settled(App& app, const shell::Hotkey& hotkey, const Result<void>& outcome) {
  hotkey_registration_settled(app, hotkey, outcome);
  write_pending_start_line(app);
}

void start_receipts(App& app) {
  if (!app.services.paths || app.receipts) return;
  auto dir = app.services.paths->data_dir();
  if (!dir) return;
  ReceiptHooks hooks{
      .now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      },
      .notify = [&app](const std::string& title, const std::string& body) {
        if (app.services.notifier) (void)app.services.notifier->notify(title, body);
      },
      .changed = [&app](const nlohmann::json& list) {
        if (app.services.events) (void)app.services.events->emit("sent-changed", list);
      },
  };
  app.receipts = std::make_unique<Receipts>(*dir / "sent.json", make_http_receipt_server(), std::move(hooks));
  start_requests(app, *dir);
  app.receipts->start();
}

void start_requests(App& app, const std::filesystem::path& dir) {
  RequestHooks hooks{
      .now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      },
      .answered = [&app](const std::string& server, const std::string& id, const std::string& text) {
        auto* notifier = app.services.notifier;
        auto* main = app.services.main_thread;
        if (!notifier || !main) return;
        // The click is reported on the main thread, where the notification was shown.
        main->post([&app, notifier, server, id, text] {
          auto [title, body] = answered_notice(text);
          (void)notifier->notify_clickable(title, body, [&app, server, id] {
            show_main_window(app);
            if (app.services.events) (void)app.services.events->emit("request-answered", {{"server", server}, {"id", id}});
          });
        });
      },
      .changed = [&app](const nlohmann::json& list) {
        if (app.services.events) (void)app.services.events->emit("requests-changed", list);
      },
      .rewatch = [&app] {
        if (app.receipts) app.receipts->rewatch();
      },
  };
  app.requests = std::make_unique<Requests>(dir / "requests.json", make_http_request_server(), app.services.secrets,
                                            std::move(hooks));
  app.receipts->join(app.requests.get());
  if (app.services.tasks) app.services.tasks->spawn([requests = app.requests.get()] { requests->cancel_orphans(); });
}

void stop_receipts(App& app) {
  if (app.receipts) app.receipts->stop();
}

void show_main_window(App& app) {
  auto* window = app.services.window;
  if (!window) return;
  window->unminimize();
  window->show();
  window->focus();
}

void on_reopen(App& app) {
  show_main_window(app);
  if (app.services.events) (void)app.services.events->emit("window-activated", nullptr);
}

}  // namespace hushlet
