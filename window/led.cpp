#include "window/led.h"

#include <wx/bitmap.h>

#include "window/led_images.h"

namespace window {
namespace {

constexpr int kLedSize = 16;

wxIcon to_icon(const wxImage& image) {
  wxIcon icon;
  icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}

}  // namespace

LED::LED(wxWindow* parent, wxWindowID id, int color)
    : wxStaticBitmap(parent, id, wxBitmapBundle(), wxDefaultPosition, wxSize(kLedSize, kLedSize)) {
  SetMinSize(wxSize(kLedSize, kLedSize));
  const bool red = color == LED_COLOR_RED;
  // Converted once here so that switching the lamp, which happens often during an
  // update, only swaps pictures.
  ledOn = to_icon(red ? led_red_on() : led_green_on());
  ledOff = to_icon(red ? led_red_off() : led_green_off());
  _state = false;
  SetState(false);
}

void LED::SetState(bool state) {
  _state = state;
  SetIcon(state ? ledOn : ledOff);
}

bool LED::GetState() const { return _state; }

}  // namespace window
