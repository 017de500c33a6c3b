// Writes the code-drawn pictures as enlarged PNG files so a person can look at them.
// Usage: icon_dump <folder> [scale]
#include <wx/image.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "window/led_images.h"
#include "window/refresh_icon.h"

// Exits with 2 for bad arguments, 1 if wx cannot start or a picture was not written, and 0
// otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [scale]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  // atoi() gives 0 for text such as "abc", which the check below then rejects.
  const int scale = argc > 2 ? std::atoi(argv[2]) : 8;
  if (scale < 1) {
    std::fprintf(stderr, "scale must be a positive whole number\n");
    return 2;
  }
  // Keeps wx initialized until main() returns; there is no application object or event loop.
  wxInitializer wx;
  if (!wx.IsOk()) return 1;
  // SaveFile() fails for PNG unless this handler is registered. wxImage takes ownership of it.
  wxImage::AddHandler(new wxPNGHandler);

  const struct {
    const char* name;
    wxImage (*draw)();
  } pictures[] = {
      {"led_green_on", window::led_green_on}, {"led_green_off", window::led_green_off},
      {"led_red_on", window::led_red_on},     {"led_red_off", window::led_red_off},
      {"refresh", window::refresh_image},
  };
  // Counted rather than returned at once, so one unwritable file does not stop the remaining
  // pictures.
  int failures = 0;
  for (const auto& p : pictures) {
    const wxImage image = p.draw();
    // Nearest-neighbour scaling keeps single pixels visible as blocks.
    const wxImage big =
        image.Scale(image.GetWidth() * scale, image.GetHeight() * scale, wxIMAGE_QUALITY_NORMAL);
    const std::string path = folder + "/" + p.name + ".png";
    if (big.SaveFile(wxString::FromUTF8(path), wxBITMAP_TYPE_PNG)) {
      std::printf("%s\n", path.c_str());
    } else {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
