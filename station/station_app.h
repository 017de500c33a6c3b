// The station program: its command line read and checked before any window,
// then the window and the line run behind it, on a thread of its own.
#pragma once

#include <wx/app.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "station/station_frame.h"
#include "station/station_options.h"
#include "tools/line_options.h"

namespace station {

// The caption of the box that shows a refused command line.
inline const char* const START_REFUSAL_CAPTION = "Tarvex Station";

// Everything the program has read and checked before its window opens.
struct StationStart {
  StationCommandLine line;
  tools::PreparedRun prepared;
  HeaderFacts facts;
};

// Reads the command line (and its station file), the image, its signature
// and the record. The exit status when the program ends before its window,
// with the help or version on out, or the refusal on err; absent when the
// window opens with start.
std::optional<int> prepare_station(const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err, StationStart& start);

// What a test or the program adds to the shift.
struct ShiftHooks {
  // The run has returned; by default the program ends with its status.
  std::function<void(const EndReport& end)> ended;
  std::function<bool(wxWindow* parent)> askEndWhenDone;  // default: the message box
  // Ends the process at once (a second close); default platform::exit_now.
  std::function<void(int status)> endProcess;
  bool watchSignals = false;  // SIGTERM and its kin end the shift
  // The line run's probes and timings; defaults as line mode's.
  std::function<void(production::LineSettings&)> adjust;
};

// Opens the window and starts the line run it follows. The window, the run
// and its observer live until the process ends.
StationFrame* open_station(StationStart start, ShiftHooks hooks);

// Whether the toolkit has a display to show a box on.
bool display_available();
// A refusal (as written to standard error) in a message box; needs the toolkit.
void show_start_refusal(const std::string& text);

class StationApp : public wxApp {
 public:
  bool OnInit() override;
  int OnRun() override;
  // Read by the entry point before the toolkit starts.
  static std::unique_ptr<StationStart> start;

 private:
  int _status = 0;
};

}  // namespace station
