// Watches the X clipboard without polling it: prints "ready <monotonic ns>" once it listens, then
// "clipboard <monotonic ns> <text>" each time a new owner takes CLIPBOARD, with the text it offers
// (newlines as spaces). The time is taken when the change
// arrives, before the text is asked for. Asking another program every few milliseconds would cost
// the measured app CPU and wake-ups of its own; this asks once per change.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static Bool is_answer(Display* dpy, XEvent* ev, XPointer arg) {
  (void)dpy, (void)arg;
  return ev->type == SelectionNotify;
}

// The owner's UTF8_STRING, or NULL when it offers none within the X server's answer.
static char* fetch(Display* dpy, Window win, Atom clipboard, Atom utf8, Atom property) {
  XConvertSelection(dpy, clipboard, utf8, property, win, CurrentTime);
  // Only the answer: a change that comes meanwhile stays queued for the main loop.
  XEvent ev;
  XIfEvent(dpy, &ev, is_answer, NULL);
  if (ev.xselection.property == None) return NULL;
  Atom type;
  int format;
  unsigned long count, left;
  unsigned char* data = NULL;
  if (XGetWindowProperty(dpy, win, property, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count, &left,
                         &data) != Success || !data)
    return NULL;
  char* text = strndup((const char*)data, count);
  XFree(data);
  for (char* c = text; *c; ++c)
    if (*c == '\n' || *c == '\r') *c = ' ';
  return text;
}

int main(void) {
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "clipboard_watch: no X display\n");
    return 1;
  }
  int event_base, error_base;
  if (!XFixesQueryExtension(dpy, &event_base, &error_base)) {
    fprintf(stderr, "clipboard_watch: no XFixes\n");
    return 1;
  }
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom property = XInternAtom(dpy, "CLIPBOARD_WATCH", False);
  XFixesSelectSelectionInput(dpy, win, clipboard, XFixesSetSelectionOwnerNotifyMask);
  XSync(dpy, False);
  printf("ready %lld\n", now_ns());
  fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != event_base + XFixesSelectionNotify) continue;
    const long long at = now_ns();
    if (((XFixesSelectionNotifyEvent*)&ev)->owner == None) continue;
    char* text = fetch(dpy, win, clipboard, utf8, property);
    printf("clipboard %lld %s\n", at, text ? text : "");
    fflush(stdout);
    free(text);
  }
}
