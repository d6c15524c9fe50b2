/*
 * Replaces the platform services in tests with in-memory versions that record calls and fail on
 * request. A test sets up answers or errors, runs the core against the fakes, then reads back
 * copies of what was recorded. Hooks are copied under the lock and called after it is released, so
 * they may call the same fake again. Work given to FakeTaskRunner or to post_after waits until the
 * test runs it, while ThreadedTaskRunner uses real threads. FakeApp ties the fakes together by
 * filling in app.services.
 */
#include "fakes.h"

#include <algorithm>
#include <cstdlib>

namespace hushlet::fakes {

using Lock = std::lock_guard<std::mutex>;

// ---- FakeHotkeyService ---------------------------------------------------------------------
Result<void> FakeHotkeyService::remove_all() {
  Lock lock(mutex_);
  // Recorded before the failure check, so a refused removal still shows in calls(), while
  // registered_ keeps its hotkey.
  calls_.push_back({Call::RemoveAll, {}});
  if (fail_remove_) return fail("could not remove");
  registered_.reset();
  return {};
}

Result<void> FakeHotkeyService::register_hotkey(const shell::Hotkey& hotkey) {
  std::function<void(const shell::Hotkey&)> hook;
  {
    Lock lock(mutex_);
    calls_.push_back({Call::Register, hotkey});
    hook = on_register_;
  }
  // Runs between the two locked sections. The hook can therefore call refuse() or allow() and
  // change the outcome of this very registration, because refused_ is read only afterwards.
  if (hook) hook(hotkey);
  Lock lock(mutex_);
  // A refusal wins over answers_later when both apply. Either failure leaves the previously
  // registered hotkey in place.
  if (std::ranges::find(refused_, hotkey) != refused_.end()) return fail("the combination is held by another client");
  if (answers_later.load()) return fail("the desktop hasn't confirmed it yet");
  // There is one slot: a second success replaces the first hotkey even without remove_all().
  registered_ = hotkey;
  return {};
}

void FakeHotkeyService::refuse(const shell::Hotkey& hotkey) {
  Lock lock(mutex_);
  refused_.push_back(hotkey);
}

void FakeHotkeyService::allow(const shell::Hotkey& hotkey) {
  Lock lock(mutex_);
  // Erases every equal entry, so one allow() undoes several refuse() calls for the same hotkey.
  std::erase(refused_, hotkey);
}

void FakeHotkeyService::fail_remove(bool fail) {
  Lock lock(mutex_);
  fail_remove_ = fail;
}

void FakeHotkeyService::on_register(std::function<void(const shell::Hotkey&)> hook) {
  Lock lock(mutex_);
  on_register_ = std::move(hook);
}

std::vector<FakeHotkeyService::Call> FakeHotkeyService::calls() {
  Lock lock(mutex_);
  return calls_;
}

std::optional<shell::Hotkey> FakeHotkeyService::registered() {
  Lock lock(mutex_);
  return registered_;
}

void FakeHotkeyService::clear_calls() {
  Lock lock(mutex_);
  calls_.clear();
}

// ---- FakeClipboard -------------------------------------------------------------------------
Result<std::string> FakeClipboard::read_text() {
  Lock lock(mutex_);
  if (!text_) return fail("the clipboard holds no text");
  return *text_;
}

Result<void> FakeClipboard::write_text(const std::string& text, bool secret) {
  Lock lock(mutex_);
  // A failed write changes nothing: text, secret mark and both counters stay as they were.
  if (write_error_) return fail(*write_error_);
  text_ = text;
  secret_ = secret;
  ++writes_;
  // count_ follows every change of content, writes_ only this method. After one write_text, one
  // set_text and one restore, count_ has grown by 3, writes_ by 1 and restores_ by 1.
  ++count_;
  return {};
}

uint32_t FakeClipboard::change_count() {
  Lock lock(mutex_);
  return count_;
}

shell::ClipboardSnapshot FakeClipboard::save() {
  Lock lock(mutex_);
  // No text gives an empty snapshot, whereas an empty string still gives one format with empty
  // data.
  if (!text_) return {};
  return {{"UTF8_STRING", "UTF8_STRING", 8, *text_}};
}

Result<void> FakeClipboard::restore(const shell::ClipboardSnapshot& snapshot) {
  Lock lock(mutex_);
  ++restores_;
  ++count_;
  // Cleared first, so a snapshot without UTF8_STRING leaves the clipboard holding no text. If that
  // target occurs more than once, the last one wins.
  text_.reset();
  secret_ = false;
  for (const auto& format : snapshot)
    if (format.target == "UTF8_STRING") text_ = format.data;
  return {};
}

void FakeClipboard::set_text(std::optional<std::string> text) {
  Lock lock(mutex_);
  text_ = std::move(text);
  secret_ = false;
  // Acts like a copy made by another program: change_count() moves but writes() does not.
  ++count_;
}

std::optional<std::string> FakeClipboard::text() {
  Lock lock(mutex_);
  return text_;
}

bool FakeClipboard::last_write_secret() {
  Lock lock(mutex_);
  return secret_;
}

int FakeClipboard::writes() {
  Lock lock(mutex_);
  return writes_;
}

int FakeClipboard::restores() {
  Lock lock(mutex_);
  return restores_;
}

void FakeClipboard::fail_writes(std::optional<std::string> error) {
  Lock lock(mutex_);
  write_error_ = std::move(error);
}

// ---- FakeInputSynthesizer ------------------------------------------------------------------
Result<void> FakeInputSynthesizer::request_trust() {
  // Counted even when the request then fails for lack of a consent dialog.
  consent_requests.fetch_add(1);
  if (!asks_consent.load()) return fail("this desktop has no consent to ask for");
  return {};
}

uint8_t FakeInputSynthesizer::held_modifiers() {
  std::function<uint8_t()> fn;
  {
    Lock lock(mutex_);
    fn = held_by_;
  }
  // A function set through held_by() overrides the plain held value, and it is called without the
  // lock.
  return fn ? fn() : held.load();
}

Result<void> FakeInputSynthesizer::post_key(shell::SynthKey key, bool down) {
  std::function<void(shell::SynthKey, bool)> hook;
  {
    Lock lock(mutex_);
    // A failing post is neither recorded nor passed to the hook.
    if (post_error_) return fail(*post_error_);
    posted_.emplace_back(key, down);
    hook = on_post_;
  }
  // The event is already recorded here, so the hook finds it at the end of posted().
  if (hook) hook(key, down);
  return {};
}

void FakeInputSynthesizer::held_by(std::function<uint8_t()> fn) {
  Lock lock(mutex_);
  held_by_ = std::move(fn);
}

void FakeInputSynthesizer::on_post(std::function<void(shell::SynthKey, bool)> fn) {
  Lock lock(mutex_);
  on_post_ = std::move(fn);
}

void FakeInputSynthesizer::fail_posts(std::optional<std::string> error) {
  Lock lock(mutex_);
  post_error_ = std::move(error);
}

std::vector<std::pair<shell::SynthKey, bool>> FakeInputSynthesizer::posted() {
  Lock lock(mutex_);
  return posted_;
}

// ---- FakeNotifier, FakeUrlOpener -----------------------------------------------------------
std::string FakeNotifier::permission_state() {
  Lock lock(mutex_);
  return state_;
}

std::string FakeNotifier::request_permission() {
  Lock lock(mutex_);
  ++requests_;
  // The answer becomes the current state, so a later permission_state() agrees with it.
  state_ = answer_;
  return answer_;
}

Result<std::string> FakeSelection::recent_text(std::chrono::milliseconds within) {
  Lock lock(mutex_);
  // The limit is inclusive: with `within` at 500 ms, an age of 500 passes and 501 fails. The age
  // is the fixed number given to set() and does not grow as the test runs.
  if (!owned_ || age_ > within) return fail("no recent selection");
  if (!text_) return fail("the selection holds no text");
  return *text_;
}

void FakeSelection::set(std::optional<std::string> text, std::chrono::milliseconds age) {
  Lock lock(mutex_);
  text_ = std::move(text);
  age_ = age;
  // Set even when the text is empty of value, which lets a test tell a selection without text from
  // no selection at all.
  owned_ = true;
}

Result<void> FakeNotifier::notify(const std::string& title, const std::string& body) {
  Lock lock(mutex_);
  // Only notifications that succeed reach shown().
  if (error_) return fail(*error_);
  shown_.emplace_back(title, body);
  return {};
}

void FakeNotifier::set_permission(std::string state) {
  Lock lock(mutex_);
  state_ = std::move(state);
}

void FakeNotifier::set_request_answer(std::string answer) {
  Lock lock(mutex_);
  answer_ = std::move(answer);
}

void FakeNotifier::fail_notify(std::optional<std::string> error) {
  Lock lock(mutex_);
  error_ = std::move(error);
}

std::vector<std::pair<std::string, std::string>> FakeNotifier::shown() {
  Lock lock(mutex_);
  return shown_;
}

int FakeNotifier::requests() {
  Lock lock(mutex_);
  return requests_;
}

Result<void> FakeUrlOpener::open_url(const std::string& url) {
  Lock lock(mutex_);
  // Recorded before the error check, so opened() also lists attempts that failed.
  opened_.push_back(url);
  if (error_) return fail(*error_);
  return {};
}

void FakeUrlOpener::fail_with(std::optional<std::string> error) {
  Lock lock(mutex_);
  error_ = std::move(error);
}

std::vector<std::string> FakeUrlOpener::opened() {
  Lock lock(mutex_);
  return opened_;
}

// ---- FakePaths, FakeLaunchAtLogin ----------------------------------------------------------
FakePaths::FakePaths() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hushlet-test-XXXXXX").string();
  // mkdtemp writes the generated name over the XXXXXX in this buffer, so the string must be
  // writable and root_ can be set only afterwards. Each instance gets its own folder.
  if (!::mkdtemp(pattern.data())) std::abort();
  root_ = pattern;
  exe_ = root_ / "bin" / "hushlet-desktop";
}

FakePaths::~FakePaths() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do; the result is ignored.
  std::filesystem::remove_all(root_, ec);
}

Result<std::filesystem::path> FakePaths::folder(const char* name) {
  Lock lock(mutex_);
  if (error_) return fail(*error_);
  // Only forms the path. The folder is not created, so code under test meets a missing one unless
  // something makes it.
  return root_ / name;
}

Result<std::filesystem::path> FakePaths::home_dir() { return folder("home"); }
Result<std::filesystem::path> FakePaths::config_dir() { return folder("config"); }
Result<std::filesystem::path> FakePaths::data_dir() { return folder("data"); }

Result<std::filesystem::path> FakePaths::executable() {
  Lock lock(mutex_);
  return exe_;
}

void FakePaths::fail_with(std::optional<std::string> error) {
  Lock lock(mutex_);
  error_ = std::move(error);
}

void FakePaths::set_executable(std::filesystem::path exe) {
  Lock lock(mutex_);
  exe_ = std::move(exe);
}

Result<void> FakeLaunchAtLogin::enable() {
  Lock lock(mutex_);
  // An error set by fail_with() leaves `enabled` untouched and makes is_enabled() fail too.
  if (error_) return fail(*error_);
  enabled = true;
  return {};
}

Result<void> FakeLaunchAtLogin::disable() {
  Lock lock(mutex_);
  if (error_) return fail(*error_);
  enabled = false;
  return {};
}

Result<bool> FakeLaunchAtLogin::is_enabled() {
  Lock lock(mutex_);
  if (error_) return fail(*error_);
  return enabled.load();
}

void FakeLaunchAtLogin::fail_with(std::optional<std::string> error) {
  Lock lock(mutex_);
  error_ = std::move(error);
}

// ---- threads -------------------------------------------------------------------------------
bool InlineMainThread::is_main_thread() { return is_main.load(); }

void InlineMainThread::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Runs on the calling thread before post() returns, whatever is_main says. Holding the lock
  // makes calls from several threads take turns, as they would on one main thread.
  fn();
}

void InlineMainThread::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // The delay is only noted for delays(); no time passes until the test calls run_delayed().
  delayed_.emplace_back(delay, std::move(fn));
}

std::vector<std::chrono::milliseconds> InlineMainThread::delays() {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::milliseconds> out;
  for (const auto& [delay, fn] : delayed_) out.push_back(delay);
  return out;
}

void InlineMainThread::run_delayed() {
  std::lock_guard lock(mutex_);
  // The list is moved out before anything runs, so work added meanwhile goes to the emptied list
  // and waits for the next run_delayed(). Order is that of posting, not of delay: 500 ms posted
  // before 100 ms runs first.
  auto due = std::move(delayed_);
  delayed_.clear();
  for (auto& [delay, fn] : due) fn();
}

Result<void> InlineMainThread::run_sync(std::function<void()> fn) {
  // The handover fails without running fn, as the interface promises for a main thread that cannot
  // be reached.
  if (fail_handover.load()) return fail("the main loop is gone");
  std::lock_guard lock(mutex_);
  fn();
  return {};
}

void FakeTaskRunner::spawn(std::function<void()> task) {
  Lock lock(mutex_);
  queue_.push_back(std::move(task));
}

std::size_t FakeTaskRunner::pending() {
  Lock lock(mutex_);
  return queue_.size();
}

void FakeTaskRunner::run(std::size_t index) {
  std::function<void()> task;
  {
    Lock lock(mutex_);
    // A wrong index is a mistake in the test, so it stops the program at once.
    if (index >= queue_.size()) std::abort();
    task = std::move(queue_[index]);
    // Later tasks move down by one: after run(1) on three tasks, the former index 2 is 1. The task
    // itself runs unlocked, so it can spawn more.
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  task();
}

// Oldest first, and tasks spawned along the way are run too, so a task that keeps spawning another
// keeps this going.
void FakeTaskRunner::run_all() {
  while (pending() > 0) run(0);
}

// Destroying a std::thread that is still joinable ends the program, so everything is joined first.
ThreadedTaskRunner::~ThreadedTaskRunner() { wait_idle(); }

void ThreadedTaskRunner::spawn(std::function<void()> task) {
  Lock lock(mutex_);
  threads_.emplace_back(std::move(task));
}

void ThreadedTaskRunner::wait_idle() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      Lock lock(mutex_);
      // Swapping the list out lets the joins happen without the lock, which a running task may
      // need in order to spawn. The loop repeats because such tasks add new threads, and it ends
      // when a round finds none.
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

// ---- recorders -----------------------------------------------------------------------------
Result<void> RecordingEventEmitter::emit(const std::string& event, const nlohmann::json& payload) {
  Lock lock(mutex_);
  events_.emplace_back(event, payload);
  // Waiters are woken even when emit() is about to fail, because the event has been recorded by
  // then.
  changed_.notify_all();
  if (error_) return fail(*error_);
  return {};
}

void RecordingEventEmitter::fail_with(std::optional<std::string> error) {
  Lock lock(mutex_);
  error_ = std::move(error);
}

std::vector<std::pair<std::string, nlohmann::json>> RecordingEventEmitter::events() {
  Lock lock(mutex_);
  return events_;
}

bool RecordingEventEmitter::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts all recorded events, not new ones: with one already there, wait_for(2) waits for one
  // more. It returns at once when enough exist, and false if the time runs out first.
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

void RecordingWindow::record(const char* call) {
  Lock lock(mutex_);
  calls_.emplace_back(call);
}

std::vector<std::string> RecordingWindow::calls() {
  Lock lock(mutex_);
  return calls_;
}

void RecordingWindow::clear() {
  Lock lock(mutex_);
  calls_.clear();
}

void RecordingAppControl::exit(int code) {
  Lock lock(mutex_);
  exits_.push_back(code);
}

std::vector<int> RecordingAppControl::exits() {
  Lock lock(mutex_);
  return exits_;
}

Result<void> RecordingTray::build(const shell::TrayIconSpec& spec, std::function<void(shell::TrayClick)> on_icon,
                                  std::function<void(const std::string& id)> on_menu) {
  // Failed builds count as well, but the spec and the callbacks are kept only from a successful
  // one.
  ++builds_;
  if (error_) return fail(*error_);
  spec_ = spec;
  on_icon_ = std::move(on_icon);
  on_menu_ = std::move(on_menu);
  return {};
}

void RecordingTray::fail_with(std::optional<std::string> error) { error_ = std::move(error); }

// ---- FakeApp -------------------------------------------------------------------------------
FakeApp::FakeApp() {
  // These pointers lead to this object's own members, so a FakeApp must stay where it was built.
  // The selection and secrets entries are not named and stay null. Designated initialisers have to
  // follow the order of the fields in Services.
  app.services = {
      .hotkeys = &hotkeys,
      .clipboard = &clipboard,
      .input = &input,
      .notifier = &notifier,
      .opener = &opener,
      .paths = &paths,
      .autostart = &autostart,
      .main_thread = &main_thread,
      .tasks = &tasks,
      .events = &events,
      .window = &window,
      .app = &control,
      .tray = &tray,
  };
}

}  // namespace hushlet::fakes

namespace hushlet::fakes {

bool FakeSecretStore::available() { return !unavailable; }

Result<void> FakeSecretStore::store(const std::string& server, const std::string& id, const std::string& secret) {
  // refuse_store blocks only storing, so lookups still work; `unavailable` fails both.
  if (unavailable || refuse_store) return fail("the keyring is locked");
  std::lock_guard guard(mutex_);
  // Keyed by the pair, so one id on two servers makes two entries. Storing again under the same
  // pair overwrites the secret.
  items_[{server, id}] = secret;
  return {};
}

Result<std::optional<std::string>> FakeSecretStore::lookup(const std::string& server, const std::string& id) {
  if (unavailable) return fail("no keyring");
  std::lock_guard guard(mutex_);
  auto it = items_.find({server, id});
  // Nothing found is a success holding an empty optional, which callers can tell apart from a
  // keyring that failed.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> FakeSecretStore::remove(const std::string& server, const std::string& id) {
  std::lock_guard guard(mutex_);
  // Erasing a pair that is not there does nothing and still counts as success.
  items_.erase({server, id});
  return {};
}

std::map<std::pair<std::string, std::string>, std::string> FakeSecretStore::items() {
  std::lock_guard guard(mutex_);
  return items_;
}

}  // namespace hushlet::fakes
