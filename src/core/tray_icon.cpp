#include "core/tray.h"

namespace hushlet {

namespace {
// The padlock drawn by scripts/draw-icons (also icons/tray-44.png).
constexpr char kPng[] =
#include "tray_icon_png.inc"
    ;
}  // namespace

std::string_view tray_icon_png() { return {kPng, sizeof kPng - 1}; }

}  // namespace hushlet
