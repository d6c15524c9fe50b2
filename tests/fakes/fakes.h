#pragma once
// Fakes of every platform service, for the display-free unit tests. Each one records what it was
// asked and can be told how to answer. Those that real code calls from several threads lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/app.h"

namespace hushlet::fakes {

// ---- global hotkey -------------------------------------------------------------------------
class FakeHotkeyService final : public shell::GlobalHotkeyService {
 public:
  struct Call {
    enum Kind { RemoveAll, Register } kind;
    shell::Hotkey hotkey;  // empty for RemoveAll
    bool operator==(const Call&) const = default;
  };

  Result<void> remove_all() override;
  Result<void> register_hotkey(const shell::Hotkey& hotkey) override;

  void refuse(const shell::Hotkey& hotkey);  // as if another client held it
  void allow(const shell::Hotkey& hotkey);
  void fail_remove(bool fail);
  // Runs inside register_hotkey before it answers (to hold a command mid-way, say).
  void on_register(std::function<void(const shell::Hotkey&)> hook);
  bool answer_pending() override { return answers_later.load(); }

  // A desktop that answers later: registrations fail as not yet confirmed, the answer pending.
  std::atomic<bool> answers_later{false};

  std::vector<Call> calls();
  std::optional<shell::Hotkey> registered();  // what is held now
  void clear_calls();

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<shell::Hotkey> refused_;
  std::optional<shell::Hotkey> registered_;
  bool fail_remove_ = false;
  std::function<void(const shell::Hotkey&)> on_register_;
};

// ---- clipboard -----------------------------------------------------------------------------
class FakeClipboard final : public shell::Clipboard {
 public:
  Result<std::string> read_text() override;
  Result<void> write_text(const std::string& text, bool secret) override;
  uint32_t change_count() override;
  shell::ClipboardSnapshot save() override;
  Result<void> restore(const shell::ClipboardSnapshot& snapshot) override;

  // Another application takes the clipboard: bumps the counter. nullopt leaves it without text.
  void set_text(std::optional<std::string> text);
  std::optional<std::string> text();
  bool last_write_secret();
  int writes();
  int restores();
  void fail_writes(std::optional<std::string> error);

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  uint32_t count_ = 0;
  bool secret_ = false;
  int writes_ = 0;
  int restores_ = 0;
  std::optional<std::string> write_error_;
};

// The primary selection: `set` makes another client its owner `age` ago.
class FakeSelection final : public shell::SelectionSource {
 public:
  Result<std::string> recent_text(std::chrono::milliseconds within) override;
  void set(std::optional<std::string> text, std::chrono::milliseconds age);

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::chrono::milliseconds age_{0};
  bool owned_ = false;
};

// ---- keyboard input synthesiser --------------------------------------------------------------
class FakeInputSynthesizer final : public shell::InputSynthesizer {
 public:
  bool is_trusted() override { return trusted.load(); }
  Result<void> request_trust() override;
  bool has_event_source() override { return event_source.load(); }
  uint8_t held_modifiers() override;
  std::chrono::milliseconds release_settle() override { return std::chrono::milliseconds(settle_ms.load()); }
  Result<void> post_key(shell::SynthKey key, bool down) override;
  void release() override { releases.fetch_add(1); }

  std::atomic<int> settle_ms{0};
  std::atomic<bool> trusted{true};
  std::atomic<bool> event_source{true};
  std::atomic<uint8_t> held{0};
  std::atomic<int> releases{0};
  std::atomic<bool> asks_consent{false};  // a desktop that grants input through a consent dialog
  std::atomic<int> consent_requests{0};
  // When set, answers held_modifiers() instead of `held` (e.g. keys let go after a few polls).
  void held_by(std::function<uint8_t()> fn);
  // Runs after each recorded key post (e.g. the frontmost application copying on Control+C).
  void on_post(std::function<void(shell::SynthKey, bool down)> fn);
  void fail_posts(std::optional<std::string> error);
  std::vector<std::pair<shell::SynthKey, bool>> posted();

 private:
  std::mutex mutex_;
  std::vector<std::pair<shell::SynthKey, bool>> posted_;
  std::function<uint8_t()> held_by_;
  std::function<void(shell::SynthKey, bool)> on_post_;
  std::optional<std::string> post_error_;
};

// ---- notifications, URL opener -------------------------------------------------------------
class FakeNotifier final : public shell::Notifier {
 public:
  std::string permission_state() override;
  std::string request_permission() override;
  Result<void> notify(const std::string& title, const std::string& body) override;

  void set_permission(std::string state);
  void set_request_answer(std::string answer);
  void fail_notify(std::optional<std::string> error);
  std::vector<std::pair<std::string, std::string>> shown();
  int requests();

 private:
  std::mutex mutex_;
  std::string state_ = "granted";
  std::string answer_ = "granted";
  std::optional<std::string> error_;
  std::vector<std::pair<std::string, std::string>> shown_;
  int requests_ = 0;
};

// A keyring held in a map; `unavailable` plays a desktop without one, `refuse_store` one that
// answers but does not keep what it is given.
class FakeSecretStore final : public shell::SecretStore {
 public:
  bool available() override;
  Result<void> store(const std::string& server, const std::string& id, const std::string& secret) override;
  Result<std::optional<std::string>> lookup(const std::string& server, const std::string& id) override;
  Result<void> remove(const std::string& server, const std::string& id) override;
  std::map<std::pair<std::string, std::string>, std::string> items();

  bool unavailable = false;
  bool refuse_store = false;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

class FakeUrlOpener final : public shell::UrlOpener {
 public:
  Result<void> open_url(const std::string& url) override;
  void fail_with(std::optional<std::string> error);
  std::vector<std::string> opened();

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> error_;
};

// ---- paths, launch at login ----------------------------------------------------------------
// A fresh temporary folder per instance, removed with it: root/home, root/config, root/data.
class FakePaths final : public shell::Paths {
 public:
  FakePaths();
  ~FakePaths() override;
  FakePaths(const FakePaths&) = delete;
  FakePaths& operator=(const FakePaths&) = delete;

  Result<std::filesystem::path> home_dir() override;
  Result<std::filesystem::path> config_dir() override;
  Result<std::filesystem::path> data_dir() override;
  Result<std::filesystem::path> executable() override;

  const std::filesystem::path& root() const { return root_; }
  // As if no home directory were known: every folder query fails with this text.
  void fail_with(std::optional<std::string> error);
  void set_executable(std::filesystem::path exe);

 private:
  Result<std::filesystem::path> folder(const char* name);
  std::mutex mutex_;
  std::filesystem::path root_;
  std::filesystem::path exe_;
  std::optional<std::string> error_;
};

class FakeLaunchAtLogin final : public shell::LaunchAtLogin {
 public:
  Result<void> enable() override;
  Result<void> disable() override;
  Result<bool> is_enabled() override;

  std::atomic<bool> enabled{false};
  void fail_with(std::optional<std::string> error);  // every operation fails with it

 private:
  std::mutex mutex_;
  std::optional<std::string> error_;
};

// ---- threads -------------------------------------------------------------------------------
// The calling thread plays the main thread: posted and handed-over work runs at once, one at a time.
class InlineMainThread final : public shell::MainThread {
 public:
  bool is_main_thread() override;
  void post(std::function<void()> fn) override;
  // Held until run_delayed(): a test says when the time has come.
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  Result<void> run_sync(std::function<void()> fn) override;
  std::vector<std::chrono::milliseconds> delays();
  void run_delayed();

  std::atomic<bool> is_main{true};      // what is_main_thread() answers
  std::atomic<bool> fail_handover{false};  // run_sync fails without running fn

 private:
  std::recursive_mutex mutex_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed_;
};

// Tasks wait in a queue until the test runs them, in any order it likes.
class FakeTaskRunner final : public shell::TaskRunner {
 public:
  void spawn(std::function<void()> task) override;
  std::size_t pending();
  void run(std::size_t index);  // runs and removes the task at `index` in spawn order
  void run_all();                // also runs tasks spawned meanwhile

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
};

// Each task on a thread of its own, as on the real worker pool. Joins all in wait_idle() or ~.
class ThreadedTaskRunner final : public shell::TaskRunner {
 public:
  ~ThreadedTaskRunner() override;
  void spawn(std::function<void()> task) override;
  void wait_idle();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// ---- page, window, application, tray -------------------------------------------------------
class RecordingEventEmitter final : public shell::EventEmitter {
 public:
  Result<void> emit(const std::string& event, const nlohmann::json& payload) override;
  void fail_with(std::optional<std::string> error);  // still recorded
  std::vector<std::pair<std::string, nlohmann::json>> events();
  // Waits until at least `count` events were emitted; false on timeout.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::optional<std::string> error_;
};

// Records "unminimize", "show", "focus", "hide" in order.
class RecordingWindow final : public shell::Window {
 public:
  void unminimize() override { record("unminimize"); }
  void show() override { record("show"); }
  void focus() override { record("focus"); }
  void hide() override { record("hide"); }
  std::vector<std::string> calls();
  void clear();

 private:
  void record(const char* call);
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class RecordingAppControl final : public shell::AppControl {
 public:
  void exit(int code) override;
  void restart() override { restarts.fetch_add(1); }
  std::vector<int> exits();
  std::atomic<int> restarts{0};

 private:
  std::mutex mutex_;
  std::vector<int> exits_;
};

class RecordingTray final : public shell::Tray {
 public:
  Result<void> build(const shell::TrayIconSpec& spec, std::function<void(shell::TrayClick)> on_icon,
                     std::function<void(const std::string& id)> on_menu) override;
  void fail_with(std::optional<std::string> error);
  int builds() const { return builds_; }
  const std::optional<shell::TrayIconSpec>& spec() const { return spec_; }
  // Act as the panel would.
  void click(shell::TrayClick click) { on_icon_(click); }
  void choose(const std::string& id) { on_menu_(id); }

 private:
  int builds_ = 0;
  std::optional<shell::TrayIconSpec> spec_;
  std::function<void(shell::TrayClick)> on_icon_;
  std::function<void(const std::string&)> on_menu_;
  std::optional<std::string> error_;
};

// ---- the application handle ----------------------------------------------------------------
// An App wired to one of each fake. Tasks go to the queued runner; point app.services.tasks at
// `threaded` (or window at nullptr) to change that.
struct FakeApp {
  FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  FakeHotkeyService hotkeys;
  FakeClipboard clipboard;
  FakeInputSynthesizer input;
  FakeNotifier notifier;
  FakeUrlOpener opener;
  FakePaths paths;
  FakeLaunchAtLogin autostart;
  InlineMainThread main_thread;
  FakeTaskRunner tasks;
  RecordingEventEmitter events;
  RecordingWindow window;
  RecordingAppControl control;
  RecordingTray tray;
  App app;
  ThreadedTaskRunner threaded;  // last, so its threads are joined before anything they use goes

  std::filesystem::path settings_file() { return paths.root() / "config" / "settings.json"; }
};

}  // namespace hushlet::fakes
