// The four lamp pictures of the status LED (16 by 16, RGBA), drawn by code.
#pragma once

#include <wx/image.h>

namespace window {

wxImage led_green_off();
wxImage led_green_on();
wxImage led_red_off();
wxImage led_red_on();

}  // namespace window
