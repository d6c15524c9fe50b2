/*
 * Reads, writes, saves and restores the desktop clipboard through GTK's asynchronous selection
 * calls, and can also read and date the primary selection. Reads go through request(), which
 * starts a GTK call on the main thread and waits for its callback to fill a shared Reply; writes
 * go through on_main(), which runs the setter there and reports whether GTK took ownership. After
 * a successful write GTK holds a heap copy of the content and calls back for it whenever a client
 * pastes. The owner-change handlers run on the main loop and record the change count and the
 * primary selection's age, which callers on other threads then read.
 */
#include "shell/gtk/clipboard/clipboard.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "shell/gtk/clipboard/clipboard_formats.h"
#include "shell/gtk/x11/selection_stamp.h"
#include "shell/gtk/x11/server_time.h"

namespace hushlet::shell::gtk {

namespace {

// A selection owner that never answers must not hang a capture.
constexpr auto kReplyTimeout = std::chrono::seconds(5);

// The slot that carries one answer from a GTK callback to the waiting caller. Both sides hold it
// through a shared_ptr, so an answer that comes after the caller has timed out still lands in live
// memory.
template <class T>
struct Reply {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  T value{};

  void set(T v) {
    // The value and the flag change under the same lock the waiter holds while testing done, so a
    // wake-up cannot slip between its test and its sleep.
    std::lock_guard lock(mutex);
    value = std::move(v);
    done = true;
    ready.notify_all();
  }
};

// gdk_atom_name returns a string the caller must free, so it is copied first; a null name becomes
// an empty string.
std::string atom_name(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

class GtkClipboardService final : public Clipboard, public SelectionSource {
 public:
  GtkClipboardService(MainThread& main_thread, PrimaryWatch watch)
      : main_thread_(main_thread), clipboard_(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)) {
    // The swapped form passes this as the handler's first argument, which is why on_owner_change
    // takes only self. The primary handler needs the event for its time, so it is connected the
    // plain way.
    owner_change_ = g_signal_connect_swapped(clipboard_, "owner-change", G_CALLBACK(&on_owner_change), this);
    if (watch != PrimaryWatch::kNone) {
      primary_ = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
      primary_change_ = g_signal_connect(primary_, "owner-change", G_CALLBACK(&on_primary_change), this);
    }
    if (watch == PrimaryWatch::kServerTime) server_clock_.emplace();
  }

  ~GtkClipboardService() override {
    // GTK owns the clipboard objects and they outlive this one; a handler left connected would be
    // called with a dangling pointer.
    g_signal_handler_disconnect(clipboard_, owner_change_);
    if (primary_) g_signal_handler_disconnect(primary_, primary_change_);
  }

  Result<std::string> read_text() override { return text_of(clipboard_, "the clipboard holds no text"); }

  SelectionSource* primary_selection() override { return primary_ ? this : nullptr; }

  Result<std::string> recent_text(std::chrono::milliseconds within) override {
    // The age is settled before any text is requested, so the owner of a stale selection is never
    // asked for its text.
    if (!(server_clock_ ? recent_by_server_time(within) : recent_by_seen_change(within))) {
      return fail("no recent selection");
    }
    return text_of(primary_, "the selection holds no text");
  }

  bool recent_by_seen_change(std::chrono::milliseconds within) {
    std::lock_guard lock(mutex_);
    // The limit is inclusive: with 500 ms allowed, a change seen 500 ms ago still counts. With no
    // change seen yet the answer is false.
    return primary_changed_ && std::chrono::steady_clock::now() - *primary_changed_ <= within;
  }

  // The ownership time the server reported with the last change we saw; before any, the owner's
  // own TIMESTAMP answer. Either is compared with the server's clock, never ours.
  bool recent_by_server_time(std::chrono::milliseconds within) {
    std::optional<uint32_t> stamp;
    {
      // The lock must be gone before primary_timestamp() runs. On the main thread that call turns
      // the loop, which may enter on_primary_change and take the same mutex.
      std::lock_guard lock(mutex_);
      if (primary_changed_) stamp = primary_stamp_;
    }
    if (!stamp) stamp = primary_timestamp();
    // If the work cannot be handed over, now stays empty and the selection counts as not recent.
    std::optional<uint32_t> now;
    (void)main_thread_.run_sync([&] { now = server_clock_->now(); });
    return stamp && now && x11_stamp_within(*now, *stamp, within);
  }

  // The TIMESTAMP target: one 32-bit item, which GDK hands over as a C long.
  std::optional<uint32_t> primary_timestamp() {
    auto stamp = request<std::optional<uint32_t>>([this](auto reply) {
      gtk_clipboard_request_contents(
          primary_, gdk_atom_intern_static_string("TIMESTAMP"),
          [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
            auto* r = static_cast<std::shared_ptr<Reply<std::optional<uint32_t>>>*>(data);
            std::optional<uint32_t> value;
            const gint length = gtk_selection_data_get_length(selection);
            const guchar* bytes = gtk_selection_data_get_data(selection);
            // GDK stores format 32 items as C longs, so on a 64-bit system the single item has a
            // length of 8, not 4. The signed comparison also turns away the negative length of a
            // failed request, before bytes is read.
            if (gtk_selection_data_get_format(selection) == 32 && length >= static_cast<gint>(sizeof(long))) {
              long item = 0;
              std::memcpy(&item, bytes, sizeof item);
              value = static_cast<uint32_t>(item);
            }
            (*r)->set(value);
            delete r;
          },
          new auto(reply));
    });
    // The outer optional is empty on a timeout, the inner one when the owner gave no usable stamp;
    // callers see both as none.
    return stamp ? *stamp : std::nullopt;
  }

  Result<std::string> text_of(GtkClipboard* selection, const char* none) {
    auto text = request<std::optional<std::string>>([selection](auto reply) {
      gtk_clipboard_request_text(
          selection,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* r = static_cast<std::shared_ptr<Reply<std::optional<std::string>>>*>(data);
            (*r)->set(text ? std::optional<std::string>(text) : std::nullopt);
            delete r;
          },
          new auto(reply));
    });
    // A timeout and an owner without text give the same error, while an empty string is a
    // successful read.
    if (!text || !*text) return fail(none);
    return std::move(**text);
  }

  Result<void> write_text(const std::string& text, bool secret) override {
    return on_main([&] {
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      // GTK hands the info number back to get_text, which uses it to tell a request for text from
      // one for the hint.
      gtk_target_list_add_text_targets(list, kInfoText);
      if (secret) gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordHintTarget), 0, kInfoHint);
      int count = 0;
      GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
      gtk_target_list_unref(list);
      // Pastes come long after this call has returned, so GTK gets its own copy, freed by
      // clear_text when the content is replaced.
      auto* owned = new std::string(text);
      bool ok = gtk_clipboard_set_with_data(clipboard_, targets, count, &get_text, &clear_text, owned);
      gtk_target_table_free(targets, count);
      // When GTK refuses, it ignores the callbacks, so clear_text will not run and the copy is
      // freed here.
      if (!ok) delete owned;
      return ok;
    });
  }

  uint32_t change_count() override { return changes_.load(); }

  ClipboardSnapshot save() override {
    auto offered = request<std::vector<std::string>>([this](auto reply) {
      gtk_clipboard_request_targets(
          clipboard_,
          [](GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
            auto* r = static_cast<std::shared_ptr<Reply<std::vector<std::string>>>*>(data);
            std::vector<std::string> names;
            for (gint i = 0; i < n; ++i) names.push_back(atom_name(atoms[i]));
            (*r)->set(std::move(names));
            delete r;
          },
          new auto(reply));
    });
    ClipboardSnapshot snapshot;
    if (!offered) return snapshot;
    for (const auto& target : *offered) {
      if (!is_saved_target(target)) continue;
      if (std::ranges::any_of(snapshot, [&](const auto& f) { return f.target == target; })) continue;
      auto format = request<std::optional<ClipboardFormat>>([this, &target](auto reply) {
        gtk_clipboard_request_contents(
            clipboard_, gdk_atom_intern(target.c_str(), FALSE),
            [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
              auto* r = static_cast<std::shared_ptr<Reply<std::optional<ClipboardFormat>>>*>(data);
              std::optional<ClipboardFormat> format;
              gint length = gtk_selection_data_get_length(selection);
              // A negative length means the owner could not supply this target, which is then left
              // out of the snapshot.
              if (length >= 0) {
                const guchar* bytes = gtk_selection_data_get_data(selection);
                format = ClipboardFormat{atom_name(gtk_selection_data_get_target(selection)),
                                         atom_name(gtk_selection_data_get_data_type(selection)),
                                         gtk_selection_data_get_format(selection),
                                         std::string(reinterpret_cast<const char*>(bytes), length)};
              }
              (*r)->set(std::move(format));
              delete r;
            },
            new auto(reply));
      });
      if (format && *format) snapshot.push_back(std::move(**format));
    }
    return snapshot;
  }

  Result<void> restore(const ClipboardSnapshot& snapshot) override {
    // Nothing was saved, so the clipboard is left as it is and the call succeeds.
    if (snapshot.empty()) return {};
    return on_main([&] {
      std::vector<GtkTargetEntry> targets;
      for (size_t i = 0; i < snapshot.size(); ++i) {
        // The info number is the format's index: of three formats the second gets 1, and get_saved
        // serves element 1. The names point into the caller's snapshot, which stays alive because
        // on_main waits for the setter.
        targets.push_back({const_cast<gchar*>(snapshot[i].target.c_str()), 0, static_cast<guint>(i)});
      }
      auto* owned = new ClipboardSnapshot(snapshot);
      bool ok = gtk_clipboard_set_with_data(clipboard_, targets.data(), targets.size(), &get_saved,
                                            &clear_saved, owned);
      if (!ok) {
        delete owned;
        return false;
      }
      // The user's own content outlives us: at quit GTK hands these formats to the session's
      // clipboard manager. The share link is not offered for keeping: it is a secret.
      gtk_clipboard_set_can_store(clipboard_, targets.data(), static_cast<gint>(targets.size()));
      return true;
    });
  }

 private:
  enum : guint { kInfoText, kInfoHint };

  static void on_owner_change(GtkClipboardService* self) { self->changes_.fetch_add(1); }
  // Without the server's clock only changes seen while we run count: the selection found at start
  // has no known age.
  static void on_primary_change(GtkClipboard*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkClipboardService*>(data);
    std::lock_guard lock(self->mutex_);
    // Also marks primary_stamp_ as valid; until this is set, the stamp's 0 means nothing.
    self->primary_changed_ = std::chrono::steady_clock::now();
    self->primary_stamp_ = event->owner_change.selection_time;
  }

  static void get_text(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    if (info == kInfoHint) {
      // Format 8 means single bytes, and the minus 1 drops the terminating zero, so "secret" goes
      // out as 6 bytes.
      gtk_selection_data_set(selection, gdk_atom_intern_static_string(kPasswordHintTarget), 8,
                             reinterpret_cast<const guchar*>(kPasswordHintValue), sizeof kPasswordHintValue - 1);
      return;
    }
    const auto* text = static_cast<std::string*>(data);
    gtk_selection_data_set_text(selection, text->c_str(), static_cast<gint>(text->size()));
  }
  static void clear_text(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

  static void get_saved(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    const auto& format = (*static_cast<ClipboardSnapshot*>(data))[info];
    // The type is kept apart from the target because an owner may answer with another one, as when
    // TEXT is answered with STRING.
    gtk_selection_data_set(selection, gdk_atom_intern(format.type.c_str(), FALSE), format.format,
                           reinterpret_cast<const guchar*>(format.data.data()), static_cast<gint>(format.data.size()));
  }
  static void clear_saved(GtkClipboard*, gpointer data) { delete static_cast<ClipboardSnapshot*>(data); }

  // Runs a setter on the main thread; false from it means another client kept the clipboard.
  Result<void> on_main(const std::function<bool()>& set) {
    bool ok = false;
    if (auto handed = main_thread_.run_sync([&] { ok = set(); }); !handed) return handed;
    if (!ok) return fail("the clipboard could not be taken");
    return {};
  }

  // Starts an asynchronous GTK request on the main thread and waits for its answer. On the main
  // thread itself the loop is turned until the answer comes, as GTK's own wait_for_* calls do.
  template <class T>
  std::optional<T> request(std::function<void(std::shared_ptr<Reply<T>>)> start) {
    auto reply = std::make_shared<Reply<T>>();
    // Blocking here would wait forever, since the answer arrives through this same loop. Other
    // handlers can run meanwhile, so callers must not hold mutex_.
    if (main_thread_.is_main_thread()) {
      start(reply);
      while (!reply->done) g_main_context_iteration(nullptr, TRUE);
      return std::move(reply->value);
    }
    // The posted task holds its own copies of start and reply, so it may run even after the caller
    // has given up.
    main_thread_.post([start, reply] { start(reply); });
    std::unique_lock lock(reply->mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups.
    if (!reply->ready.wait_for(lock, kReplyTimeout, [&] { return reply->done; })) return std::nullopt;
    return std::move(reply->value);
  }

  MainThread& main_thread_;
  GtkClipboard* clipboard_;
  gulong owner_change_ = 0;
  std::atomic<uint32_t> changes_{0};
  GtkClipboard* primary_ = nullptr;
  gulong primary_change_ = 0;
  // Guards primary_changed_ and primary_stamp_, written on the main thread and read from any; they
  // are set together so a reader never pairs values from two changes.
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> primary_changed_;
  uint32_t primary_stamp_ = 0;  // the server's ownership time of the last change seen
  // Present only with kServerTime; its presence is what selects the dating rule in recent_text().
  std::optional<X11ServerClock> server_clock_;
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard(MainThread& main_thread, PrimaryWatch primary) {
  return std::make_unique<GtkClipboardService>(main_thread, primary);
}

void store_clipboard() { gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)); }

}  // namespace hushlet::shell::gtk
