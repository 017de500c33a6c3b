// Helpers shared by the window tests.
#pragma once

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/string.h>
#include <wx/utils.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

void PrintTo(const wxString& s, std::ostream* os);

namespace guitest {

// Pumps the wx event loop until cond() holds or the deadline passes.
inline bool pump_until(const std::function<bool()>& cond,
                       std::chrono::milliseconds within = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    wxTheApp->ProcessPendingEvents();
    wxYield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace guitest
