/*
 * Routes a named command with JSON arguments to the core's operations and hands the outcome to a
 * reply callback. A few quick commands run on the calling thread. The rest go through spawn, which
 * copies the arguments into a task, and there Args checks them one by one before the operation
 * starts. The first problem ends the task's work and becomes its failure reply. The tasks hold the
 * App by reference, so it must outlive them, and app.services.tasks must be set before such a
 * command is dispatched.
 */
#include "core/commands.h"

#include <cstdint>
#include <optional>

#include "core/accessibility.h"
#include "core/autostart.h"
#include "core/hotkey.h"
#include "core/startup.h"
#include "core/upload.h"

namespace hushlet {
namespace {

using nlohmann::json;

// What the value is, for the argument-problem text: `invalid type: string "x", expected a boolean`.
std::string describe(const json& v) {
  // Scalars carry their value in the text, while arrays and objects are named by kind only, so a
  // large argument does not fill the message.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump adds the quotes and escapes. With its default error handler it would throw on invalid
    // UTF-8; replace puts U+FFFD there instead, so describing a bad argument cannot itself fail
    // that way.
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// One argument of one call: finds the key and turns a problem into the bridge's failure text.
class Args {
 public:
  Args(const json& args, const char* command) : args_(args), command_(command) {}

  // nullptr when the key is left out.
  const json* find(const char* key) const {
    // Arguments that are not an object count as having no keys: a required field is then reported
    // missing, an optional one reads as none.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    // The pointer leads into args_, so it is good only as long as that JSON value lives and stays
    // unchanged.
    return it == args_.end() ? nullptr : &*it;
  }

  // Returns the bare error rather than a Result, so the getters below can return it whatever their
  // value type is.
  std::unexpected<std::string> invalid(const char* key, const std::string& problem) const {
    return fail(std::string("invalid args `") + key + "` for command `" + command_ + "`: " + problem);
  }

  Result<json> any(const char* key) const {
    const json* v = find(key);
    if (!v) return invalid(key, std::string("missing field `") + key + "`");
    // Takes whatever type is there, null included; only a left-out key is refused here.
    return *v;
  }

  Result<bool> boolean(const char* key) const {
    const json* v = find(key);
    if (!v) return invalid(key, std::string("missing field `") + key + "`");
    // Nothing is coerced: a 1 for `enabled` gives "invalid type: integer `1`, expected a boolean".
    if (!v->is_boolean()) return invalid(key, "invalid type: " + describe(*v) + ", expected a boolean");
    return v->get<bool>();
  }

  // Whole numbers 0 to 2^64 − 1 only: the reader keeps 300.0 and anything past 2^64 − 1 as floats.
  Result<std::uint64_t> u64(const char* key) const {
    const json* v = find(key);
    if (!v) return invalid(key, std::string("missing field `") + key + "`");
    // Must come before the signed test: is_number_integer is true for unsigned values too, and one
    // above 2^63 − 1 read as int64 would look negative and be refused.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
      // Parsed text arrives here only when negative, since the parser stores 0 and up as unsigned;
      // a signed value built in code can still be 0 or more. So 300 passes above, -5 is an
      // "invalid value", and 300.0 falls through to "invalid type".
      if (v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
      return invalid(key, "invalid value: " + describe(*v) + ", expected u64");
    }
    return invalid(key, "invalid type: " + describe(*v) + ", expected u64");
  }

  // Null and a left-out key both mean none.
  Result<std::optional<std::string>> optional_string(const char* key) const {
    const json* v = find(key);
    // Success with an empty optional, not a failure. Callers thus check twice: first the Result
    // for a wrong type, then the optional for absence, which is why they read the text as `**id`.
    // An empty string counts as present.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return invalid(key, "invalid type: " + describe(*v) + ", expected a string");
    return v->get<std::string>();
  }

 private:
  // Neither member is owned. In a task they refer to the JSON copy held by its closure and to a
  // string literal.
  const json& args_;
  const char* command_;
};

// Task commands convert their arguments on the worker too, and reply when done; nothing waits.
template <class Work>
void spawn(App& app, const char* command, const json& args, Reply reply, Work work) {
  // The arguments are copied because the caller's JSON may be gone when the task runs. The command
  // is kept as a bare pointer, so pass a literal, never name.c_str().
  app.services.tasks->spawn([command, args, reply = std::move(reply), work = std::move(work)]() {
    reply(failure_on_throw([&] { return work(Args(args, command)); }));
  });
}

}  // namespace

// True means the name is known, not that the command succeeded: a task may still be running, and
// failures travel through the reply. Only one branch runs, so moving the reply into it is fine.
bool dispatch_command(App& app, const std::string& name, const json& args, Reply reply) {
  // At once, on the calling (main) thread.
  if (name == "get_hotkey_status") {
    reply(get_hotkey_status(app));
  } else if (name == "show_main_window") {
    show_main_window(app);
    reply(Value(nullptr));
  } else if (name == "accessibility_trusted") {
    reply(Value(accessibility_trusted(app)));
  } else if (name == "restart_app") {
    restart_app(app);  // the process restarts: there is no reply
  } else if (name == "list_sent") {
    // Without a data folder there is no list object, and the page gets an empty array instead of
    // an error.
    reply(app.receipts ? Value(app.receipts->list()) : Value::array());
  } else if (name == "list_requests") {
    reply(app.requests ? Value(app.requests->list()) : Value::array());
  } else if (name == "get_notify_opened") {
    reply(Value(app.receipts ? app.receipts->notify_opened() : true));
  }
  // Tasks, on the async runtime.
  else if (name == "upload_note") {
    spawn(app, "upload_note", args, std::move(reply), [&app](const Args& a) -> Result<Value> {
      auto blob = a.any("blob");
      if (!blob) return fail(blob.error());
      auto ttl = a.u64("ttlSeconds");
      if (!ttl) return fail(ttl.error());
      // Where the note came from, for the sent list: "capture" or, left out, the window.
      auto source = a.optional_string("source");
      if (!source) return fail(source.error());
      auto note = upload_note(*blob, *ttl);
      if (!note) return fail(note.error());
      // Recorded only after the upload succeeded, as the base, id and receipt come from it.
      // Without a sent list the note is still uploaded and its id returned.
      if (app.receipts) app.receipts->record(note->base, note->id, note->receipt, *ttl, source->value_or("window"));
      return Value(note->id);
    });
  } else if (name == "burn_note") {
    // Asks the note server: a task, off the main thread.
    spawn(app, "burn_note", args, std::move(reply), [&app](const Args& a) -> Result<Value> {
      auto id = a.optional_string("id");
      if (!id) return fail(id.error());
      // optional_string lets null and a left-out key pass, so a required string is enforced here,
      // with the same wording the other getters use.
      if (!*id) return a.invalid("id", "missing field `id`");
      auto server = a.u64("server");
      // A number here, whereas cancel_request and fetch_request_answer take `server` as text.
      if (!server) return fail(server.error());
      if (!app.receipts) return fail("This note can no longer be burned.");
      auto list = app.receipts->burn(*server, **id);
      if (!list) return fail(list.error());
      return Value(*list);
    });
  } else if (name == "create_request") {
    spawn(app, "create_request", args, std::move(reply), [&app](const Args& a) -> Result<Value> {
      auto text = a.optional_string("text");
      if (!text) return fail(text.error());
      auto ttl = a.u64("ttlSeconds");
      if (!ttl) return fail(ttl.error());
      auto key = a.optional_string("privateKeyPkcs8");
      if (!key) return fail(key.error());
      if (!*key) return a.invalid("privateKeyPkcs8", "missing field `privateKeyPkcs8`");
      if (!app.requests) return fail("There is no folder to keep requests in.");
      // A left-out text becomes an empty one; only the key and the lifetime are required.
      auto made = app.requests->create(note_server_base(), text->value_or(""), *ttl, **key);
      if (!made) return fail(made.error());
      return Value(*made);
    });
  } else if (name == "cancel_request" || name == "fetch_request_answer") {
    // Decided now and captured as a bool, because name is a reference that may not outlive this
    // call. Both commands share their argument checks and differ only in the final operation.
    const bool cancel = name == "cancel_request";
    spawn(app, cancel ? "cancel_request" : "fetch_request_answer", args, std::move(reply),
          [&app, cancel](const Args& a) -> Result<Value> {
            auto server = a.optional_string("server");
            if (!server) return fail(server.error());
            if (!*server) return a.invalid("server", "missing field `server`");
            auto id = a.optional_string("id");
            if (!id) return fail(id.error());
            if (!*id) return a.invalid("id", "missing field `id`");
            // Tested after the arguments, so a malformed call gets its argument error even when
            // there is no request store.
            if (!app.requests) return fail("There is no such request.");
            auto done = cancel ? app.requests->cancel(**server, **id) : app.requests->fetch_answer(**server, **id);
            if (!done) return fail(done.error());
            return Value(*done);
          });
  } else if (name == "set_notify_opened") {
    spawn(app, "set_notify_opened", args, std::move(reply), [&app](const Args& a) -> Result<Value> {
      auto enabled = a.boolean("enabled");
      if (!enabled) return fail(enabled.error());
      if (!app.receipts) return fail("There is no folder to keep this setting in.");
      auto now = app.receipts->set_notify_opened(*enabled);
      if (!now) return fail(now.error());
      // Replies with the value the call returned, not with the argument.
      return Value(*now);
    });
  } else if (name == "open_accessibility_settings") {
    // The opener is waited for; a task keeps that wait off the main thread.
    spawn(app, "open_accessibility_settings", args, std::move(reply), [&app](const Args&) -> Result<Value> {
      auto opened = open_accessibility_settings(app);
      if (!opened) return fail(opened.error());
      // Success has no value of its own, so the page receives null.
      return Value(nullptr);
    });
  } else if (name == "recheck_hotkey") {
    spawn(app, "recheck_hotkey", args, std::move(reply),
          [&app](const Args&) -> Result<Value> { return recheck_hotkey(app); });
  } else if (name == "set_hotkey_enabled") {
    spawn(app, "set_hotkey_enabled", args, std::move(reply), [&app](const Args& a) -> Result<Value> {
      auto enabled = a.boolean("enabled");
      if (!enabled) return fail(enabled.error());
      return set_hotkey_enabled(app, *enabled);
    });
  } else if (name == "set_hotkey") {
    spawn(app, "set_hotkey", args, std::move(reply), [&app](const Args& a) -> Result<Value> {
      auto accelerator = a.optional_string("accelerator");
      if (!accelerator) return fail(accelerator.error());
      // Null or a left-out accelerator is not refused but handed on as an empty optional.
      auto status = set_hotkey(app, *accelerator);
      if (!status) return fail(status.error());
      return *status;
    });
  } else if (name == "get_autostart") {
    spawn(app, "get_autostart", args, std::move(reply),
          [&app](const Args&) -> Result<Value> { return Value(get_autostart(app)); });
  } else if (name == "set_autostart") {
    spawn(app, "set_autostart", args, std::move(reply), [&app](const Args& a) -> Result<Value> {
      auto enabled = a.boolean("enabled");
      if (!enabled) return fail(enabled.error());
      auto now = set_autostart(app, *enabled);
      if (!now) return fail(now.error());
      // The state reported after the change, which can differ from the one asked for.
      return Value(*now);
    });
  } else {
    // An unknown name leaves the reply uncalled; answering is then up to the caller.
    return false;
  }
  return true;
}

}  // namespace hushlet
