/*
 * Takes a JSON call from the page through checks in a fixed order: shape, key and origin, nesting
 * depth, then a route chosen by whether the name holds a dot. Plain names go to dispatch_command;
 * dotted ones must pass the permission set before a handler is looked up in a static table.
 * Handlers see the call through a Ctx of references that lasts only as long as the call, so work
 * that outlives it takes the reply by move and its arguments by copy.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>

#include "core/json_limits.h"
#include "shell/acl.h"

namespace hushlet::shell {

using nlohmann::json;

namespace {

// Far deeper than any call the page makes (a note envelope is two levels).
constexpr std::size_t kMaxArgLevels = 64;

constexpr char kRefused[] = "Request refused: it does not come from this application's page";

// Same time whatever the mismatch position, so the key cannot be guessed byte by byte.
bool same_key(std::string_view a, std::string_view b) {
  // Equal lengths keep the loop inside both strings. An empty key matches nothing, not even
  // another empty one, so a call without a key is refused.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char may give for non-ASCII bytes.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string arg_error(std::string_view key, std::string_view command, std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(problem);
}

std::string not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// The argument `key` of `command` as T, or the argument error the page sees for a command.
template <class T>
Result<T> arg(const json& args, const char* key, std::string_view command) {
  // at() throws for a missing key or for args that are no object, get() for a wrong type; both
  // exceptions derive from json::exception.
  try {
    return args.at(key).get<T>();
  } catch (const json::exception& e) {
    return fail(arg_error(key, command, e.what()));
  }
}

// Window sizes the page may ask for: whole logical pixels an X11 window can have.
Result<int> dimension(const json& args, const char* key, std::string_view command) {
  auto v = arg<double>(args, key, command);
  if (!v) return fail(v.error());
  // Checked before rounding, so 0.6 is refused although it would round to 1, while 440.5 passes
  // and becomes 441. The bound also keeps the cast to int in range.
  if (!std::isfinite(*v) || *v < 1 || *v > 32767)
    return fail(arg_error(key, command, "must be from 1 to 32767"));
  return static_cast<int>(std::lround(*v));
}

// The page's own links go to the system's handler; nothing that could reach a local file or program.
bool openable(std::string_view url) {
  // Without a colon substr takes the whole text, so a bare "http" would pass as a scheme; the npos
  // test below refuses it.
  const std::string scheme = lower(url.substr(0, url.find(':')));
  return url.find(':') != std::string_view::npos &&
         (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel");
}

struct Ctx {
  App& app;
  PageWindow& window;
  const std::string& name;
  const json& args;
  Reply& reply;
};

void done(Reply& reply, Result<void> r) {
  if (r) reply(Value(nullptr));
  else reply(fail(r.error()));
}

// Blocking services (D-Bus, child processes) run on a worker; the reply finds its own way back.
void on_worker(Ctx& c, std::function<Result<void>()> work) {
  // The reply is moved out of the Ctx, so a handler must not use c.reply after calling this. The
  // work must own what it needs, since the Ctx is gone by the time a worker may run it.
  c.app.services.tasks->spawn([work = std::move(work), reply = std::move(c.reply)]() mutable {
    done(reply, failure_on_throw(work));
  });
}

using Service = void (*)(Ctx&);

// Each handler either replies on every path or hands the reply to on_worker. They capture nothing,
// which lets them convert to plain function pointers.
const std::map<std::string, Service, std::less<>>& services() {
  static const std::map<std::string, Service, std::less<>> table{
      {"event.listen",
       [](Ctx& c) {
         // Listeners live in the page; the shell sends every event to the page's dispatcher.
         auto event = arg<std::string>(c.args, "event", c.name);
         c.reply(event ? Result<Value>(nullptr) : fail(event.error()));
       }},
      {"event.unlisten",
       [](Ctx& c) {
         auto event = arg<std::string>(c.args, "event", c.name);
         c.reply(event ? Result<Value>(nullptr) : fail(event.error()));
       }},
      {"event.emit",
       [](Ctx& c) {
         auto event = arg<std::string>(c.args, "event", c.name);
         if (!event) return c.reply(fail(event.error()));
         // The contains test has to come first: operator[] on a const json is undefined for a
         // missing key.
         const json payload = c.args.contains("payload") ? c.args["payload"] : json(nullptr);
         done(c.reply, c.app.services.events->emit(*event, payload));
       }},
      {"window.inner_size",
       [](Ctx& c) {
         const auto size = c.window.inner_size();
         c.reply(Value{{"width", size.width}, {"height", size.height}});
       }},
      {"window.scale_factor", [](Ctx& c) { c.reply(Value(c.window.scale_factor())); }},
      {"window.is_visible", [](Ctx& c) { c.reply(Value(c.window.is_visible())); }},
      {"window.is_focused", [](Ctx& c) { c.reply(Value(c.window.is_focused())); }},
      {"window.hide",
       [](Ctx& c) {
         c.window.hide();
         c.reply(Value(nullptr));
       }},
      {"window.set_focus",
       [](Ctx& c) {
         c.window.focus();
         c.reply(Value(nullptr));
       }},
      {"window.set_size",
       [](Ctx& c) {
         // Both sizes are checked before the window is touched, so a bad height does not leave a
         // new width behind.
         auto width = dimension(c.args, "width", c.name);
         if (!width) return c.reply(fail(width.error()));
         auto height = dimension(c.args, "height", c.name);
         if (!height) return c.reply(fail(height.error()));
         c.window.set_size(*width, *height);
         c.reply(Value(nullptr));
       }},
      {"window.start_dragging",
       [](Ctx& c) {
         c.window.start_dragging();
         c.reply(Value(nullptr));
       }},
      {"clipboard.write_text",
       [](Ctx& c) {
         auto text = arg<std::string>(c.args, "text", c.name);
         if (!text) return c.reply(fail(text.error()));
         // The page writes share links: secrets that clipboard history managers must skip.
         done(c.reply, c.app.services.clipboard->write_text(*text, /*secret=*/true));
       }},
      {"notification.is_permission_granted",
       [](Ctx& c) { c.reply(Value(c.app.services.notifier->permission_state() == "granted")); }},
      {"notification.permission_state", [](Ctx& c) { c.reply(Value(c.app.services.notifier->permission_state())); }},
      {"notification.request_permission",
       [](Ctx& c) { c.reply(Value(c.app.services.notifier->request_permission())); }},
      {"notification.notify",
       [](Ctx& c) {
         auto title = arg<std::string>(c.args, "title", c.name);
         if (!title) return c.reply(fail(title.error()));
         // A missing body means an empty one, but a body that is present and not a string, null
         // included, is an error.
         auto body = c.args.contains("body") ? arg<std::string>(c.args, "body", c.name) : Result<std::string>("");
         if (!body) return c.reply(fail(body.error()));
         on_worker(c, [notifier = c.app.services.notifier, title = *title, body = *body] {
           return notifier->notify(title, body);
         });
       }},
      {"opener.open_url",
       [](Ctx& c) {
         auto url = arg<std::string>(c.args, "url", c.name);
         if (!url) return c.reply(fail(url.error()));
         if (!openable(*url)) return c.reply(fail("Only http, https, mailto and tel addresses can be opened"));
         on_worker(c, [opener = c.app.services.opener, url = *url] { return opener->open_url(url); });
       }},
  };
  return table;
}

}  // namespace

std::string origin_of(std::string_view uri) {
  const auto sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  const auto scheme = uri.substr(0, sep);
  if (!std::ranges::all_of(scheme, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return {};
  const auto rest = uri.substr(sep + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // user@host would make the host part misleading; such an address is nobody's origin here.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  return lower(scheme) + "://" + lower(authority);
}

Value reply_envelope(const Result<Value>& result) {
  if (result) return Value{{"ok", true}, {"value", *result}};
  return Value{{"ok", false}, {"error", result.error()}};
}

// The app, window and permission set are kept as references and must outlive the bridge; the label
// and key are its own.
Bridge::Bridge(App& app, PageWindow& window, std::string window_label, std::string key,
               const config::PermissionSet& permissions)
    : app_(app),
      window_(window),
      window_label_(std::move(window_label)),
      key_(std::move(key)),
      permissions_(permissions) {}

void Bridge::handle(const json& message, std::string_view page_uri, Reply reply) {
  if (!message.is_object() || !message.contains("name") || !message["name"].is_string())
    return reply(fail("Malformed request: expected {key, name, args}"));
  const auto key_it = message.find("key");
  // A key that is missing or not a string becomes empty, which same_key refuses.
  const auto key = key_it != message.end() && key_it->is_string() ? key_it->get<std::string>() : std::string();
  const auto origin = origin_of(page_uri);
  // Wrong key and wrong origin get the same answer, and neither the name nor the arguments are
  // looked at before this point.
  if (!same_key(key, key_) || origin != permissions_.origin) return reply(fail(kRefused));

  const auto name = message["name"].get<std::string>();
  // Copying, comparing or writing a value recurses per level: refuse deep ones before any of that.
  if (auto it = message.find("args"); it != message.end() && nested_deeper_than(*it, kMaxArgLevels)) {
    // Names the first member that is too deep, allowing it one level less because the args object
    // takes one itself. Args that are an array keep the name "args".
    std::string key = "args";
    if (it->is_object())
      for (const auto& [member, value] : it->items())
        if (nested_deeper_than(value, kMaxArgLevels - 1)) {
          key = member;
          break;
        }
    return reply(fail(arg_error(key, name, "nested deeper than " + std::to_string(kMaxArgLevels) + " levels")));
  }
  // Missing and null args both become an empty object, so a handler reports the particular
  // argument it lacks.
  const json args = message.contains("args") && !message["args"].is_null() ? message["args"] : json::object();

  // The program's own commands have plain names and are always allowed; dotted names are services.
  if (name.find('.') == std::string::npos) {
    // The reply is used here when the command is unknown, so dispatch_command must leave it unused
    // whenever it returns false.
    if (!dispatch_command(app_, name, args, reply)) reply(fail(not_found(name)));
    return;
  }
  // Runs before the table lookup: an unknown dotted name outside the permission set gets the ACL
  // refusal, and "not found" is left for permitted names without a handler.
  if (!acl_allows(permissions_, window_label_, origin, name)) return reply(fail(acl_refusal(name)));
  call_service(name, args, reply);
}

void Bridge::call_service(const std::string& name, const json& args, Reply& reply) {
  const auto& table = services();
  const auto it = table.find(name);
  if (it == table.end()) return reply(fail(not_found(name)));
  Ctx ctx{app_, window_, name, args, reply};
  it->second(ctx);
}

}  // namespace hushlet::shell
