// A small signal lamp that shows one of two pictures, on or off.
#pragma once

#include <wx/icon.h>
#include <wx/statbmp.h>

namespace window {

inline constexpr int LED_COLOR_RED = 1;
inline constexpr int LED_COLOR_GREEN = 2;

class LED : public wxStaticBitmap {
 public:
  // Any colour value other than LED_COLOR_RED gives a green lamp.
  LED(wxWindow* parent, wxWindowID id = wxID_ANY, int color = LED_COLOR_GREEN);

  void SetState(bool state);
  bool GetState() const;

  wxIcon ledOn;
  wxIcon ledOff;

 private:
  bool _state = false;
};

}  // namespace window
