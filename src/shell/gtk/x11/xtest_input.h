#pragma once
// Keyboard input synthesis through XTest. Create on the main thread after gtk_init.
#include <memory>

#include "shell/services.h"

namespace hushlet::shell::gtk {

std::unique_ptr<InputSynthesizer> make_input_synthesizer();

}  // namespace hushlet::shell::gtk
