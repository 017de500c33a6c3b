#include <wx/app.h>

#include "window/tarvex_flash_firmware.h"

wxIMPLEMENT_APP(window::App);
