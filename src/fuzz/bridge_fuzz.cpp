// Calls from the page, as JSON: the bridge checks, routes and converts them, and every command or
// service runs against the unit tests' fakes. Each call is answered exactly once, or restarts the app.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fakes/fakes.h"
#include "shell/bridge.h"

namespace {

using namespace hushlet;

constexpr char kKey[] = "5f1c0e9a7b3d2c4e6f8a0b1c2d3e4f50";
constexpr char kPage[] = "hushlet://localhost/index.html";

class Window final : public shell::PageWindow {
 public:
  void unminimize() override {}
  void show() override {}
  void focus() override {}
  void hide() override {}
  void set_size(double, double) override {}
  void start_dragging() override {}
  shell::WindowSize inner_size() override { return {440, 470}; }
  double scale_factor() override { return 1; }
  bool is_visible() override { return true; }
  bool is_focused() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An address that cannot be formed: an upload fails before anything is sent.
  ::setenv("HUSHLET_API_BASE", "", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (message.is_discarded()) return 0;
  // Inputs name no key; the fuzzer's calls are the page's own when they carry "key": true.
  bool keyed = false;
  if (message.is_object()) {
    auto key = message.find("key");
    keyed = key != message.end() && key->is_boolean() && key->get<bool>();
    if (keyed) *key = kKey;
  }
  fakes::FakeApp fake;  // nothing carries over from one input to the next
  Window window;
  shell::Bridge bridge(fake.app, window, "main", kKey, config::permissions());
  int replies = 0;
  bridge.handle(message, kPage, [&replies](Result<Value>) { ++replies; });
  fake.tasks.run_all();
  // A restart ends the process, so it is the one call left unanswered; anything refused on the way
  // (no key, a malformed call, arguments too deep) is answered instead. Only the page restarts.
  const int restarts = fake.control.restarts.load();
  if (replies + restarts != 1) __builtin_trap();
  if (restarts && !(keyed && message.value("name", nlohmann::json()) == "restart_app")) __builtin_trap();
  return 0;
}
