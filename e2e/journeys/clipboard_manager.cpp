// A clipboard manager for the headless session: owns CLIPBOARD_MANAGER and, asked to SAVE_TARGETS,
// copies those targets from the clipboard's owner and takes the clipboard over, as a desktop's
// manager does when an application quits. Prints "ready", then "saved N" after each save.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// One saved representation of the clipboard. The data keeps Xlib's client-side layout, in which
// format 32 items are C longs, so serve can hand it straight back to XChangeProperty.
struct Format {
  Atom target;
  Atom type;
  int format;
  std::string data;
};

Display* dpy;
Window self;
// The incoming atom names the property on our own window into which the clipboard's owner writes
// its answers.
Atom clipboard, manager, save_targets, targets_atom, multiple, timestamp, incoming;
// What serve offers while we own the clipboard: replaced by each save, dropped when another client
// takes over.
std::vector<Format> kept;

// The whole property, deleted afterwards. Nothing here is large enough for INCR.
bool take_property(Window w, Atom property, Format& out) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length limit counts 32-bit units, so 1 << 24 allows 64 MiB. A type of None means that the
  // property does not exist.
  if (XGetWindowProperty(dpy, w, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success || type == None) {
    if (data) XFree(data);
    return false;
  }
  // Format 32 items arrive as longs whatever the size of a long: on a 64-bit system three atoms
  // take 24 bytes, not 12.
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  out.type = type;
  out.format = format;
  out.data.assign(reinterpret_cast<char*>(data), count * unit);
  XFree(data);
  return true;
}

// Asks the clipboard's owner for one target and waits (bounded) for its answer.
bool fetch(Atom target, Time time, Format& out) {
  XConvertSelection(dpy, clipboard, target, incoming, self, time);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  XEvent ev;
  while (std::chrono::steady_clock::now() < until) {
    // Picks out only the SelectionNotify for our window; requests that arrive meanwhile stay
    // queued for the main loop. When nothing matches, the call also flushes the output buffer,
    // which is what sends the conversion request.
    if (XCheckTypedWindowEvent(dpy, self, SelectionNotify, &ev)) {
      // The owner refused this target; save then leaves it out and goes on with the next.
      if (ev.xselection.property == None) return false;
      out.target = target;
      return take_property(self, incoming, out);
    }
    usleep(2000);
  }
  return false;
}

// Ends a selection request. A property of None tells the requestor that it was refused; otherwise
// it names where the data was put, so the data must be written first.
void notify(const XSelectionRequestEvent& req, Atom property) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = req.requestor;
  reply.xselection.selection = req.selection;
  reply.xselection.target = req.target;
  reply.xselection.property = property;
  reply.xselection.time = req.time;
  XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
  XFlush(dpy);
}

// The order matters. Each target is fetched while the application still owns the clipboard, then
// ownership moves here, and only then is the application told, since it may exit as soon as it
// hears back.
void save(const XSelectionRequestEvent& req) {
  std::vector<Atom> wanted;
  Format list{};
  if (req.property != None && take_property(req.requestor, req.property, list) && list.type == XA_ATOM) {
    const auto* atoms = reinterpret_cast<const long*>(list.data.data());
    for (std::size_t i = 0; i < list.data.size() / sizeof(long); ++i) wanted.push_back(static_cast<Atom>(atoms[i]));
  }
  kept.clear();
  for (Atom target : wanted) {
    // These are part of the selection protocol, not clipboard content. TARGETS is answered by
    // serve from the kept list.
    if (target == targets_atom || target == multiple || target == timestamp || target == save_targets) continue;
    Format f{};
    if (fetch(target, req.time, f)) kept.push_back(std::move(f));
  }
  XSetSelectionOwner(dpy, clipboard, self, req.time);
  notify(req, req.property == None ? req.target : req.property);
  std::printf("saved %zu\n", kept.size());
  std::fflush(stdout);
}

void serve(const XSelectionRequestEvent& req) {
  // Older clients may send no property; the ICCCM convention is then to use the target atom as the
  // property name.
  const Atom property = req.property == None ? req.target : req.property;
  if (req.target == targets_atom) {
    // Longs rather than Atoms, because Xlib reads format 32 data as an array of long.
    std::vector<long> atoms{static_cast<long>(targets_atom)};
    for (const auto& f : kept) atoms.push_back(static_cast<long>(f.target));
    XChangeProperty(dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    return notify(req, property);
  }
  for (const auto& f : kept) {
    if (f.target != req.target) continue;
    const std::size_t unit = f.format == 32 ? sizeof(long) : static_cast<std::size_t>(f.format / 8);
    XChangeProperty(dpy, req.requestor, property, f.type, f.format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(f.data.data()), static_cast<int>(f.data.size() / unit));
    return notify(req, property);
  }
  // Nothing kept under that target. The requestor still needs an answer, or it would wait for its
  // own timeout.
  notify(req, None);
}

}  // namespace

int main() {
  dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  self = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  manager = XInternAtom(dpy, "CLIPBOARD_MANAGER", False);
  save_targets = XInternAtom(dpy, "SAVE_TARGETS", False);
  targets_atom = XInternAtom(dpy, "TARGETS", False);
  multiple = XInternAtom(dpy, "MULTIPLE", False);
  timestamp = XInternAtom(dpy, "TIMESTAMP", False);
  incoming = XInternAtom(dpy, "HUSHLET_MANAGER_INCOMING", False);
  XSetSelectionOwner(dpy, manager, self, CurrentTime);
  // XSetSelectionOwner reports no result, so ownership is read back. This round trip also means
  // that the manager is in place before "ready" is printed.
  if (XGetSelectionOwner(dpy, manager) != self) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == SelectionRequest) {
      const auto& req = ev.xselectionrequest;
      if (req.selection == manager && req.target == save_targets) save(req);
      else if (req.selection == clipboard) serve(req);
      else notify(req, None);
    } else if (ev.type == SelectionClear && ev.xselectionclear.selection == clipboard) {
      // Another client has taken the clipboard, so the kept copies are out of date.
      kept.clear();
    }
  }
}
