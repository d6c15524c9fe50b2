// The real GTK tray wired to the core's tray handlers, with the window, the page and the exit
// replaced by lines on standard output ("window show", "event open-settings", "exit 0").
// Exits with the code the core asks for.
#include <gtk/gtk.h>

#include <cstdio>

#include "shell/gtk/tray/tray.h"
#include "core/tray.h"

namespace {

using namespace hushlet;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct PrintingWindow final : shell::Window {
  void unminimize() override { say("window unminimize"); }
  void show() override { say("window show"); }
  void focus() override { say("window focus"); }
  void hide() override { say("window hide"); }
};

struct PrintingEvents final : shell::EventEmitter {
  Result<void> emit(const std::string& event, const nlohmann::json& payload) override {
    say("event " + event + " " + payload.dump());
    return {};
  }
};

struct LoopExit final : shell::AppControl {
  int code = -1;
  void exit(int c) override {
    say("exit " + std::to_string(c));
    code = c;
    gtk_main_quit();
  }
  void restart() override {}
};

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  PrintingWindow window;
  PrintingEvents events;
  LoopExit control;
  auto tray = shell::gtk::make_tray();
  App app;
  app.services = {.events = &events, .window = &window, .app = &control, .tray = tray.get()};
  if (auto built = build_tray(app); !built) {
    std::fprintf(stderr, "tray: %s\n", built.error().c_str());
    return 1;
  }
  say("ready");
  gtk_main();
  return control.code;
}
