/*
 * Turns an event into script text on the calling thread and posts that text to the main thread,
 * where the page host decides when it runs or, for the if-open variant, whether it runs at all.
 */
#include "shell/gtk/page/event_emitter.h"

#include "shell/page_script.h"

namespace hushlet::shell::gtk {

namespace {

class PageEvents final : public EventEmitter {
 public:
  PageEvents(MainThread& main_thread, PageHost& page, std::string key)
      : main_thread_(main_thread), page_(page), key_(std::move(key)) {}

  Result<void> emit(const std::string& event, const nlohmann::json& payload) override {
    // The lambda takes the page by reference and the finished script by value, so it does not need
    // this emitter afterwards, but the page host must outlive the post.
    main_thread_.post([&page = page_, script = event_script(key_, event, payload)] {
      page.when_loaded([&page, script] { run(page, script); });
    });
    // Success means only that the script was queued: run passes no callback, so a script error is
    // not reported.
    return {};
  }

  Result<void> emit_if_open(const std::string& event, const nlohmann::json& payload) override {
    main_thread_.post([&page = page_, script = event_script(key_, event, payload)] {
      page.when_open([&page, script] { run(page, script); });
    });
    return {};
  }

 private:
  static void run(PageHost& page, const std::string& script) {
    webkit_web_view_evaluate_javascript(page.view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  MainThread& main_thread_;
  PageHost& page_;
  std::string key_;
};

}  // namespace

std::unique_ptr<EventEmitter> make_event_emitter(MainThread& main_thread, PageHost& page, std::string key) {
  return std::make_unique<PageEvents>(main_thread, page, std::move(key));
}

}  // namespace hushlet::shell::gtk
