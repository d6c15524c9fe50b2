/*
 * Builds the JavaScript that links the shell and its page: the bridge installed as
 * window.__HUSHLET__, and two one-line scripts that call into it. In the page, invoke posts a key,
 * name and arguments to the shell and unwraps the reply. Events come the other way through
 * dispatch, which calls the listeners or, before the first one registers, stores up to eight
 * payloads per event name. All three builders need the same key: on a mismatch dispatch drops the
 * event and holds answers true.
 */
#include "shell/page_script.h"


namespace hushlet::shell {

namespace {

// JSON with every non-ASCII character escaped is a valid JavaScript literal.
std::string literal(const nlohmann::json& value) { return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); }

// Placeholders: @KEY@ and @HANDLER@ as JavaScript string literals, @HOTKEYS@ as true or false.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  const key = @KEY@;
  // Taken now, before any page script runs, so later changes to window.webkit do not matter.
  const channel = window.webkit.messageHandlers[@HANDLER@];
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();

  // Replies come as JSON text, so objects keep their members' order. Failures come back as
  // values, and the page receives their text as a plain string.
  const parse = JSON.parse;
  const invoke = (name, args = {}) =>
    post({ key, name, args }).then((text) => {
      const reply = typeof text === 'string' ? parse(text) : text;
      return reply && reply.ok === true ? reply.value : Promise.reject(reply ? String(reply.error) : 'No reply');
    });

  // An event sent before the page first listens for it (WebKit may report the load finished
  // before the page's module has run) waits for that first listener; a few at most.
  const early = new Map();
  const deliver = (entries, payload) => {
    for (const entry of entries) {
      try { entry(payload); } catch (e) { console.error(e); }
    }
  };

  // The handler receives the event's payload.
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => handler(payload);
    listeners.get(event).add(entry);
    const waiting = early.get(event);
    if (waiting) {
      early.delete(event);
      // After the caller has finished registering, as a later dispatch would find it.
      queueMicrotask(() => waiting.forEach((payload) => deliver([...(listeners.get(event) ?? [])], payload)));
    }
    return () => { listeners.get(event)?.delete(entry); };
  };

  const dispatch = (k, event, payload) => {
    if (k !== key) return;
    if (!listeners.has(event)) {
      const waiting = early.get(event) ?? [];
      if (waiting.length < 8) early.set(event, [...waiting, payload]);
      return;
    }
    deliver([...listeners.get(event)], payload);
  };

  // The page tells whether it holds anything the user would miss (a draft, a link); the shell asks
  // before it lets a hidden page go, and keeps a page that cannot say.
  let keep = () => true;
  const keepWhile = (check) => { keep = check; };
  const holds = (k) => {
    if (k !== key) return true;
    try { return Boolean(keep()); } catch (e) { return true; }
  };

  // Whether this desktop offers the app any global hotkey; fixed for the run.
  const hotkeysSupported = @HOTKEYS@;

  const api = { key, invoke, listen, keepWhile, hotkeysSupported };
  Object.defineProperty(api, 'dispatch', { value: dispatch });
  Object.defineProperty(api, 'holds', { value: holds });
  Object.defineProperty(window, '__HUSHLET__', { value: Object.freeze(api), enumerable: true });

  // Outside links open in the system's handler, never in this view: a plain primary click on a
  // link meant for a new window, or one made with Control or Shift held.
  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.composedPath().find((n) => n instanceof HTMLAnchorElement && n.href);
    if (!a) return;
    let url;
    try { url = new URL(a.href); } catch { return; }
    if (!schemes.has(url.protocol)) return;
    if (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    invoke('opener.open_url', { url: url.href }).catch((err) => console.error(err));
  });
})();
)JS";

// Replaces each occurrence from left to right. The search resumes behind the inserted text, so a
// replacement that contains `what` is not expanded again and the loop ends. In "x@KEY@y" with a
// four-character replacement, the match is at 1 and the next search starts at 5, on the y. `what`
// must not be empty, since an empty text is found at every position.
void replace(std::string& s, std::string_view what, const std::string& with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) s.replace(at, what.size(), with);
}

}  // namespace

std::string bridge_script(std::string_view key, std::string_view handler, bool hotkeys_supported) {
  std::string script(kBridge);
  replace(script, "@HOTKEYS@", hotkeys_supported ? "true" : "false");
  // The literal brings its own quotes, so the template has none around the placeholder: the key ab
  // yields const key = "ab"; with any quote or backslash inside it escaped.
  replace(script, "@KEY@", literal(std::string(key)));
  replace(script, "@HANDLER@", literal(std::string(handler)));
  return script;
}

std::string keep_query_script(std::string_view key) {
  // The expression's value is the answer itself. A key the bridge does not know gives true, which
  // leans towards keeping the page.
  return "window.__HUSHLET__ ? window.__HUSHLET__.holds(" + literal(std::string(key)) + ") : false;";
}

std::string event_script(std::string_view key, std::string_view event, const nlohmann::json& payload) {
  // The && turns this into a no-op in a page without the bridge. The payload goes in as a
  // JavaScript expression, so listeners get a ready object: key k, event note and payload {"n":1}
  // produce dispatch("k", "note", {"n":1}). Invalid UTF-8 in it becomes the replacement character
  // instead of throwing.
  return "window.__HUSHLET__ && window.__HUSHLET__.dispatch(" + literal(std::string(key)) + ", " +
         literal(std::string(event)) + ", " + literal(payload) + ");";
}

}  // namespace hushlet::shell
