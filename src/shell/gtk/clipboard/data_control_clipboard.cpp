#include "shell/gtk/clipboard/data_control_clipboard.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "shell/gtk/clipboard/clipboard_formats.h"
#include "shell/gtk/wayland/wayland_client.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace hushlet::shell::gtk {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An owner that never answers must not hang a capture, and one that sends without end must not
// fill our memory.
constexpr auto kTransferTimeout = 5s;
constexpr std::size_t kMaxFormatBytes = 64u << 20;
constexpr auto kSetupTimeout = 2s;

// Plain text by preference when reading; all of them are offered when writing.
constexpr auto kTextTypes = std::to_array<std::string_view>(
    {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"});

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Every stream up to its EOF, read side by side so the owner's answers overlap. A stream is none
// on a timeout, an error or more than the size limit; the descriptors are closed.
std::vector<std::optional<std::string>> read_all(const std::vector<int>& fds, Clock::time_point deadline) {
  std::vector<std::optional<std::string>> data(fds.size(), std::string());
  std::vector<bool> open(fds.size(), true);
  auto finish = [&](std::size_t i, bool ok) {
    if (!ok) data[i].reset();
    open[i] = false;
    close(fds[i]);
  };
  char buffer[65536];
  for (;;) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!open[i]) continue;
      polled.push_back({.fd = fds[i], .events = POLLIN, .revents = 0});
      index.push_back(i);
    }
    if (polled.empty()) return data;
    int ready = poll(polled.data(), polled.size(), remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      for (std::size_t i : index) finish(i, false);
      return data;
    }
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (!polled[k].revents) continue;
      const std::size_t i = index[k];
      ssize_t n = read(fds[i], buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        finish(i, n == 0);
      } else if (data[i]->size() + static_cast<std::size_t>(n) > kMaxFormatBytes) {
        finish(i, false);
      } else {
        data[i]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
}

// Feeds one format to a reader, off the main thread so a slow reader (or ourselves, reading our
// own selection) never stalls the loop. The thread owns only the data and the descriptor.
void write_detached(int fd, std::shared_ptr<const ClipboardSnapshot> formats, std::size_t index) {
  std::thread([fd, formats = std::move(formats), index] {
    // A reader that goes away must not end the process with SIGPIPE: blocked here, the signal is
    // dropped with this thread, and the write fails with EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const std::string& data = (*formats)[index].data;
    const auto deadline = Clock::now() + kTransferTimeout;
    for (std::size_t sent = 0; sent < data.size();) {
      ssize_t n = write(fd, data.data() + sent, data.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    }
    close(fd);
  }).detach();
}

struct Offer {
  zwlr_data_control_offer_v1* proxy;
  std::vector<std::string> types;
};

class DataControlClipboard;

// Data of a source we offered: kept by the source until the compositor cancels it.
struct OwnSource {
  DataControlClipboard* owner;
  std::shared_ptr<const ClipboardSnapshot> formats;
};

// Dispatches the connection's events on the GLib main loop, the same way GDK's own Wayland
// backend does: prepare to read, poll the descriptor, read, dispatch.
struct WaylandSource {
  GSource base;
  wl_display* display;
  gpointer fd_tag;
  bool reading;
  bool failed;
  DataControlClipboard* owner;
};

class DataControlClipboard final : public Clipboard, public SelectionSource {
 public:
  explicit DataControlClipboard(MainThread& main_thread) : main_thread_(main_thread) {}

  ~DataControlClipboard() override {
    if (watch_) {
      g_source_destroy(watch_);
      g_source_unref(watch_);
    }
    forget_offer(current_);
    forget_offer(primary_);
    if (source_) drop_source(source_);
    if (control_) zwlr_data_control_v1_destroy(control_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
  }

  // Main thread. False when the compositor offers no data-control or does not answer.
  bool start() {
    display_ = connect_wayland();
    if (!display_ || !globals_.read(display_.get(), kSetupTimeout)) return false;
    seat_ = static_cast<wl_seat*>(globals_.bind(&wl_seat_interface, 1));
    // Version 2 adds the primary selection.
    manager_ = static_cast<zwlr_data_control_manager_v1*>(globals_.bind(&zwlr_data_control_manager_v1_interface, 2));
    if (!seat_ || !manager_) return false;
    control_ = zwlr_data_control_manager_v1_get_data_control(manager_, seat_);
    static const zwlr_data_control_v1_listener listener{.data_offer = &on_data_offer,
                                                        .selection = &on_selection,
                                                        .finished = &on_finished,
                                                        .primary_selection = &on_primary_selection};
    zwlr_data_control_v1_add_listener(control_, &listener, this);
    // The current selections arrive at once; a compositor that refuses us has failed by then.
    // They were made before we watched, so their age is unknown.
    if (!roundtrip(display_.get(), kSetupTimeout)) return false;
    watching_ = true;
    attach_watch();
    return true;
  }

  SelectionSource* primary_selection() override {
    return wl_proxy_get_version(reinterpret_cast<wl_proxy*>(manager_)) >= 2 ? this : nullptr;
  }

  Result<std::string> recent_text(std::chrono::milliseconds within) override {
    std::vector<std::string> types;
    {
      std::lock_guard lock(mutex_);
      if (!primary_changed_ || Clock::now() - *primary_changed_ > within) return fail("no recent selection");
      types = primary_types_;
    }
    return receive_text(types, Selection::Primary);
  }

  Result<std::string> read_text() override {
    if (auto own = own_formats()) {
      for (auto type : kTextTypes) {
        auto it = std::ranges::find(*own, type, &ClipboardFormat::target);
        if (it != own->end()) return it->data;
      }
      return fail("the clipboard holds no text");
    }
    return receive_text(offered_types(), Selection::Clipboard);
  }

  Result<void> write_text(const std::string& text, bool secret) override {
    ClipboardSnapshot formats;
    for (auto type : kTextTypes) formats.push_back({std::string(type), std::string(type), 8, text});
    if (secret) formats.push_back({kPasswordHintTarget, kPasswordHintTarget, 8, kPasswordHintValue});
    return offer(std::make_shared<const ClipboardSnapshot>(std::move(formats)));
  }

  uint32_t change_count() override { return changes_.load(); }

  ClipboardSnapshot save() override {
    if (auto own = own_formats()) return *own;
    std::vector<std::string> types;
    for (const auto& type : offered_types()) {
      if (is_saved_target(type) && std::ranges::find(types, type) == types.end()) types.push_back(type);
    }
    // One deadline for all formats: an owner that stops answering costs one timeout, not one per format.
    auto data = receive(types, Clock::now() + kTransferTimeout);
    ClipboardSnapshot snapshot;
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (data[i]) snapshot.push_back({types[i], types[i], 8, std::move(*data[i])});
    }
    return snapshot;
  }

  Result<void> restore(const ClipboardSnapshot& snapshot) override {
    if (snapshot.empty()) return {};
    return offer(std::make_shared<const ClipboardSnapshot>(snapshot));
  }

  void connection_lost() {
    std::lock_guard lock(mutex_);
    alive_ = false;
    own_.reset();
    types_.clear();
    primary_types_.clear();
    primary_changed_.reset();
  }

 private:
  // ---- any thread -------------------------------------------------------------------------

  std::shared_ptr<const ClipboardSnapshot> own_formats() {
    std::lock_guard lock(mutex_);
    return own_;
  }

  std::vector<std::string> offered_types() {
    std::lock_guard lock(mutex_);
    return types_;
  }

  enum class Selection { Clipboard, Primary };

  Result<std::string> receive_text(const std::vector<std::string>& types, Selection which) {
    const auto deadline = Clock::now() + kTransferTimeout;
    for (auto type : kTextTypes) {
      if (std::ranges::find(types, type) == types.end()) continue;
      auto data = std::move(receive({std::string(type)}, deadline, which)[0]);
      if (!data) return fail("the selection's owner did not hand over its text");
      if (!g_utf8_validate(data->data(), static_cast<gssize>(data->size()), nullptr)) continue;
      return std::move(*data);
    }
    return fail("the selection holds no text");
  }

  // Asks the selection's owner for each type at once and reads the answers on the calling thread.
  std::vector<std::optional<std::string>> receive(const std::vector<std::string>& types, Clock::time_point deadline,
                                                  Selection which = Selection::Clipboard) {
    std::vector<int> read_ends, write_ends;
    for (std::size_t i = 0; i < types.size(); ++i) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) break;
      read_ends.push_back(fds[0]);
      write_ends.push_back(fds[1]);
    }
    bool asked = false;
    auto handed = main_thread_.run_sync([&] {
      Offer* offer = which == Selection::Primary ? primary_ : current_;
      if (!offer || !alive()) return;
      for (std::size_t i = 0; i < write_ends.size(); ++i) {
        zwlr_data_control_offer_v1_receive(offer->proxy, types[i].c_str(), write_ends[i]);
      }
      wl_display_flush(display_.get());
      asked = true;
    });
    for (int fd : write_ends) close(fd);
    if (!handed || !asked) {
      for (int fd : read_ends) close(fd);
      return std::vector<std::optional<std::string>>(types.size());
    }
    auto data = read_all(read_ends, deadline);
    data.resize(types.size());
    return data;
  }

  Result<void> offer(std::shared_ptr<const ClipboardSnapshot> formats) {
    bool set = false;
    auto handed = main_thread_.run_sync([&] {
      if (!alive()) return;
      auto* source = zwlr_data_control_manager_v1_create_data_source(manager_);
      std::vector<std::string_view> offered;
      for (const auto& format : *formats) {
        if (std::ranges::find(offered, format.target) != offered.end()) continue;
        offered.push_back(format.target);
        zwlr_data_control_source_v1_offer(source, format.target.c_str());
      }
      static const zwlr_data_control_source_v1_listener listener{.send = &on_send, .cancelled = &on_cancelled};
      zwlr_data_control_source_v1_add_listener(source, &listener, new OwnSource{this, formats});
      zwlr_data_control_v1_set_selection(control_, source);
      wl_display_flush(display_.get());
      // The compositor cancels the source we held before; until then it still answers.
      source_ = source;
      std::lock_guard lock(mutex_);
      own_ = formats;
      ++own_selections_pending_;
      set = true;
    });
    if (!handed) return handed;
    if (!set) return fail("the clipboard could not be taken");
    return {};
  }

  bool alive() {
    std::lock_guard lock(mutex_);
    return alive_;
  }

  // ---- main thread ------------------------------------------------------------------------

  void attach_watch() {
    static GSourceFuncs funcs{.prepare = &watch_prepare, .check = &watch_check, .dispatch = &watch_dispatch,
                              .finalize = nullptr, .closure_callback = nullptr, .closure_marshal = nullptr};
    watch_ = g_source_new(&funcs, sizeof(WaylandSource));
    auto* w = reinterpret_cast<WaylandSource*>(watch_);
    w->display = display_.get();
    w->reading = false;
    w->failed = false;
    w->owner = this;
    w->fd_tag = g_source_add_unix_fd(watch_, wl_display_get_fd(display_.get()),
                                     static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP));
    g_source_set_name(watch_, "hushlet data-control");
    g_source_attach(watch_, nullptr);
  }

  static gboolean watch_prepare(GSource* source, gint* timeout) {
    auto* w = reinterpret_cast<WaylandSource*>(source);
    *timeout = -1;
    if (w->reading) return FALSE;
    if (wl_display_prepare_read(w->display) != 0) return TRUE;  // events already queued
    w->reading = true;
    wl_display_flush(w->display);
    return FALSE;
  }

  static gboolean watch_check(GSource* source) {
    auto* w = reinterpret_cast<WaylandSource*>(source);
    if (!w->reading) return FALSE;
    w->reading = false;
    GIOCondition events = g_source_query_unix_fd(source, w->fd_tag);
    if (events & G_IO_IN) {
      if (wl_display_read_events(w->display) < 0) w->failed = true;
      return TRUE;
    }
    wl_display_cancel_read(w->display);
    if (events & (G_IO_ERR | G_IO_HUP)) w->failed = true;
    return w->failed;
  }

  static gboolean watch_dispatch(GSource* source, GSourceFunc, gpointer) {
    auto* w = reinterpret_cast<WaylandSource*>(source);
    if (w->failed || wl_display_dispatch_pending(w->display) < 0) {
      w->owner->connection_lost();
      return G_SOURCE_REMOVE;
    }
    wl_display_flush(w->display);
    return G_SOURCE_CONTINUE;
  }

  static void forget_offer(Offer*& offer) {
    if (!offer) return;
    zwlr_data_control_offer_v1_destroy(offer->proxy);
    delete offer;
    offer = nullptr;
  }

  static void drop_source(zwlr_data_control_source_v1* source) {
    delete static_cast<OwnSource*>(zwlr_data_control_source_v1_get_user_data(source));
    zwlr_data_control_source_v1_destroy(source);
  }

  static void on_data_offer(void*, zwlr_data_control_v1*, zwlr_data_control_offer_v1* proxy) {
    static const zwlr_data_control_offer_v1_listener listener{.offer = &on_offer_type};
    zwlr_data_control_offer_v1_add_listener(proxy, &listener, new Offer{proxy, {}});
  }

  static void on_offer_type(void* data, zwlr_data_control_offer_v1*, const char* type) {
    static_cast<Offer*>(data)->types.emplace_back(type);
  }

  static void on_selection(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* proxy) {
    auto* self = static_cast<DataControlClipboard*>(data);
    forget_offer(self->current_);
    self->current_ = proxy ? static_cast<Offer*>(zwlr_data_control_offer_v1_get_user_data(proxy)) : nullptr;
    {
      std::lock_guard lock(self->mutex_);
      self->types_ = self->current_ ? self->current_->types : std::vector<std::string>{};
      // Our own set_selection comes back as a selection too; any other one means another client
      // owns the clipboard now, even before our source hears it was cancelled.
      if (self->own_selections_pending_ > 0) {
        --self->own_selections_pending_;
      } else {
        self->own_.reset();
      }
    }
    self->changes_.fetch_add(1);
  }

  static void on_primary_selection(void* data, zwlr_data_control_v1*, zwlr_data_control_offer_v1* proxy) {
    auto* self = static_cast<DataControlClipboard*>(data);
    forget_offer(self->primary_);
    self->primary_ = proxy ? static_cast<Offer*>(zwlr_data_control_offer_v1_get_user_data(proxy)) : nullptr;
    std::lock_guard lock(self->mutex_);
    self->primary_types_ = self->primary_ ? self->primary_->types : std::vector<std::string>{};
    self->primary_changed_.reset();
    if (self->primary_ && self->watching_) self->primary_changed_ = Clock::now();
  }

  static void on_finished(void* data, zwlr_data_control_v1*) { static_cast<DataControlClipboard*>(data)->connection_lost(); }

  static void on_send(void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
    auto* own = static_cast<OwnSource*>(data);
    auto it = std::ranges::find(*own->formats, std::string_view(type), &ClipboardFormat::target);
    if (it == own->formats->end()) {
      close(fd);
      return;
    }
    write_detached(fd, own->formats, static_cast<std::size_t>(it - own->formats->begin()));
  }

  static void on_cancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<OwnSource*>(data)->owner;
    if (self->source_ == source) {
      // Our latest source is gone, so no selection still on its way can be ours.
      self->source_ = nullptr;
      std::lock_guard lock(self->mutex_);
      self->own_.reset();
      self->own_selections_pending_ = 0;
    }
    drop_source(source);
  }

  MainThread& main_thread_;
  WaylandDisplay display_;
  WaylandGlobals globals_;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_v1* control_ = nullptr;
  GSource* watch_ = nullptr;
  Offer* current_ = nullptr;                       // main thread: the selection's offer
  Offer* primary_ = nullptr;                       // main thread: the primary selection's offer
  bool watching_ = false;                          // main thread: past the selections we found
  zwlr_data_control_source_v1* source_ = nullptr;  // main thread: our latest source

  std::mutex mutex_;  // guards what other threads read
  bool alive_ = true;
  std::vector<std::string> types_;                    // the selection's types
  std::vector<std::string> primary_types_;
  std::optional<Clock::time_point> primary_changed_;  // when another client took it; none: unknown
  std::shared_ptr<const ClipboardSnapshot> own_;      // what we offer while the selection is ours
  int own_selections_pending_ = 0;
  std::atomic<uint32_t> changes_{0};
};

}  // namespace

std::unique_ptr<Clipboard> make_data_control_clipboard(MainThread& main_thread) {
  auto clipboard = std::make_unique<DataControlClipboard>(main_thread);
  if (!clipboard->start()) return nullptr;
  return clipboard;
}

}  // namespace hushlet::shell::gtk
