// The picture of the port list's refresh button (30 by 30, RGBA), drawn by code.
#pragma once

#include <wx/bitmap.h>
#include <wx/image.h>

namespace window {

wxImage refresh_image();
// The refresh picture as a bitmap for a button.
wxBitmap refresh_bitmap();

}  // namespace window
