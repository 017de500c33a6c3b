// The station window: a header with the image, the record and the shift's
// counts, one tile per fixture in a grid, End shift, and the Details log.
// It draws what the line run's observer reports; every decision about a
// unit is the run's.
#pragma once

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/timer.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "production/line_observer.h"

class wxButton;
class wxGridSizer;
class wxStaticText;
class wxTextCtrl;
class wxToggleButton;

namespace station {

// The question before a close while a unit is being written.
inline const char* const CLOSE_WHILE_WRITING_TEXT =
    "A unit is being written. End the shift when it is done?";
inline const char* const TITLE = "Tarvex Station";
inline const char* const END_SHIFT_LABEL = "End shift";
inline const char* const ENDING_LABEL = "Ending the shift...";
inline const char* const DETAILS_LABEL = "Details";

// A tile's colour: one per state, so that it changes only with the state.
enum class TileColour { Grey, Blue, Green, GreenOutline, Red, Amber, Dark };

// What a tile shows of its port: the colour, the lines below the fixture's
// name, and the progress bar's share (-1: no bar).
struct TileLook {
  TileColour colour = TileColour::Grey;
  std::vector<std::string> lines;
  int percent = -1;
};
TileLook tile_look(const production::PortView& view);
// The tile's background, and its text's colour on it.
wxColour background_of(TileColour colour);
wxColour text_colour_of(TileColour colour);

// The steps in which a unit's flash is being changed: a close then asks.
bool being_written(const production::PortView& view);

// "OK 2   FAILED 1   Yield 67 %   Last hour 3   Since start 0:42:07"
std::string counts_text(const production::RunCounts& counts, int lastHour,
                        std::chrono::seconds sinceStart);

// What the observer reports, on its way to the window's thread.
struct PortReport {
  production::PortView view;
};
struct UnitReport {
  production::PortView view;
  std::string summary;  // the unit's summary line
  production::RunCounts counts;
};
struct RecordReport {
  production::RecordView record;
};
struct LineReport {
  production::LineKind kind;
  std::string text;
};
struct StopReport {
  bool second = false;
};
// The run has returned: its status, and whether the process must end
// without waiting for the record's sending thread.
struct EndReport {
  int status = 0;
  bool endAtOnce = false;
};
using Report =
    std::variant<PortReport, UnitReport, RecordReport, LineReport, StopReport, EndReport>;

class ReportEvent : public wxEvent {
 public:
  explicit ReportEvent(Report report);
  wxEvent* Clone() const override { return new ReportEvent(*this); }
  Report report;
};
wxDECLARE_EVENT(EVT_STATION_REPORT, ReportEvent);

// The observer of the line run: posts every report to the window's thread,
// and to nothing once the window is gone.
class Relay : public production::LineObserver {
 public:
  void attach(wxEvtHandler* target);
  void detach() { attach(nullptr); }
  void post(Report report);

  void port_added(const production::PortView& view) override;
  void port_changed(const production::PortView& view) override;
  void unit_finished(const production::PortView& view, const record::UpdateRecord& row,
                     double seconds, const production::RunCounts& counts) override;
  void record_changed(const production::RecordView& record) override;
  void line(production::LineKind kind, const std::string& text) override;
  void stop_requested(platform::StopRequest request, bool second) override;

 private:
  std::mutex _lock;
  wxEvtHandler* _target = nullptr;
};

// One fixture: its name in large type, its state in colour and words.
class Tile : public wxPanel {
 public:
  Tile(wxWindow* parent, const production::PortView& view);
  // Redraws at once when the state changes, otherwise only marks the tile
  // for the next round of progress redraws. Returns whether it waits for one.
  bool show(const production::PortView& view);
  // The round of progress redraws: draws what came since the last one.
  void redraw_if_due();

  const production::PortView& view() const { return _view; }
  // The name, then the lines as drawn.
  std::vector<std::string> texts() const;
  TileColour colour() const { return _look.colour; }
  // Where the background is free of text: a strip along the tile's bottom.
  wxRect background_strip() const;
  int paints() const { return _paints; }
  // The colour of the tile as last painted; absent before its first paint.
  std::optional<TileColour> painted_colour() const { return _paintedColour; }

 private:
  void on_paint(wxPaintEvent& event);

  production::PortView _view;
  TileLook _look;
  bool _due = false;
  int _paints = 0;
  std::optional<TileColour> _paintedColour;
};

// Header facts that the program knows before the run starts.
struct HeaderFacts {
  std::string imageName;
  std::size_t imageSize = 0;
  std::vector<std::string> signatureLines;  // as --check prints them
  std::string record;                       // full path, or the server without its password
  std::string waitingLine;                  // rows of an earlier run wait
};

// What the window asks of the run; each may be called on the window's thread.
struct StationControls {
  // End the shift (first request), or at once (second).
  std::function<void(bool atOnce)> stop;
  // The run has ended: end the program with this status.
  std::function<void(const EndReport& end)> ended;
  // Asks the close question; true: end the shift when the unit is done.
  std::function<bool(wxWindow* parent)> askEndWhenDone;
};

class StationFrame : public wxFrame {
 public:
  StationFrame(const HeaderFacts& facts, const std::vector<std::string>& ports,
               StationControls controls);
  ~StationFrame() override;

  // The tiles in the order their ports joined.
  std::vector<Tile*> tiles() const { return _tiles; }
  Tile* tile(const std::string& port) const;
  std::string counts_line() const;
  std::string record_line() const;
  std::string waiting_line() const;
  std::string signature_line() const;
  std::string image_line() const;
  std::vector<std::string> log_lines() const;
  bool details_shown() const;
  bool ending() const { return _ending; }
  wxButton* end_shift_button() const { return _endShift; }
  wxToggleButton* details_button() const { return _details; }

  // What the observer reported, on the window's thread.
  void take(const Report& report);
  // End shift, as its button does.
  void end_shift();

 private:
  Tile* tile_for(const production::PortView& view);
  void lay_out_tiles();
  void on_close(wxCloseEvent& event);
  void on_report(ReportEvent& event);
  void on_progress_timer(wxTimerEvent& event);
  void on_clock(wxTimerEvent& event);
  void show_counts();
  void append_log(const std::string& text);
  void toggle_details();

  StationControls _controls;
  wxPanel* _tilePanel = nullptr;
  wxGridSizer* _grid = nullptr;
  std::vector<Tile*> _tiles;
  std::map<std::string, Tile*> _byPort;
  wxStaticText* _image = nullptr;
  wxStaticText* _signature = nullptr;
  wxStaticText* _record = nullptr;
  wxStaticText* _waiting = nullptr;
  wxStaticText* _counts = nullptr;
  wxButton* _endShift = nullptr;
  wxToggleButton* _details = nullptr;
  wxTextCtrl* _log = nullptr;
  wxTimer _progressTimer;
  wxTimer _clock;
  production::RunCounts _runCounts;
  std::deque<std::chrono::steady_clock::time_point> _finishedAt;
  std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
  bool _ending = false;
  bool _ended = false;
  bool _asking = false;
};

}  // namespace station
