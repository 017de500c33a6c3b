/*
 * Shows the shift in one window: a tile per port, the counts, the record's place and a log. The
 * run reports through Relay, which queues each report as an event, so that take() changes the
 * widgets on the window's own thread. A change of state repaints its tile at once, while other
 * changes wait for a one-shot timer that all tiles share. Requests to stop leave through
 * StationControls, and a close is vetoed until the run has reported its end, unless the close
 * cannot be vetoed.
 */
#include "station/station_frame.h"

#include <wx/button.h>
#include <wx/dcbuffer.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "production/report.h"

wxDEFINE_EVENT(station::EVT_STATION_REPORT, station::ReportEvent);

namespace station {

namespace {

using production::PortState;
using production::PortView;

wxString to_wx(const std::string& text) { return wxString::FromUTF8(text); }

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// A progress redraw at most this often: a tile's bar and percentage follow a
// write that reports every few milliseconds without the window's cost
// following it.
constexpr int PROGRESS_ROUND_MS = 100;

// The part of a tile's height left free of text along its bottom, where its
// colour shows alone.
constexpr double STRIP_SHARE = 0.10;

}  // namespace

// Maps a port's view to colour, lines and bar without touching a window. The first line is the one
// painted large and bold, so each state puts its message, or the unit's label, there.
TileLook tile_look(const PortView& view) {
  TileLook look;
  switch (view.state) {
    case PortState::Absent:
      look.colour = TileColour::Dark;
      look.lines = {"no adapter"};
      break;
    case PortState::Waiting:
      look.colour = TileColour::Grey;
      look.lines = {"waiting for a unit"};
      if (!view.reason.empty()) look.lines.push_back(view.reason);
      break;
    case PortState::Updating: {
      look.colour = TileColour::Blue;
      look.lines = {view.unitLabel.empty() ? std::string("Unit") : view.unitLabel};
      std::string step = view.step;
      // A negative percentage means the step has none: the text then shows the step alone, and the
      // bar below stays empty at 0 instead of vanishing.
      if (view.percent >= 0) step += " " + std::to_string(view.percent) + " %";
      look.lines.push_back(step);
      look.percent = std::max(view.percent, 0);
      break;
    }
    case PortState::Ok:
      look.colour = TileColour::Green;
      look.lines = {"OK, remove the unit", view.unitLabel};
      if (view.seconds) look.lines.push_back(seconds_text(*view.seconds));
      break;
    case PortState::Failed:
      look.colour = TileColour::Red;
      look.lines = {"FAILED, remove the unit"};
      if (!view.reason.empty()) look.lines.push_back(view.reason);
      break;
    case PortState::AlreadyUpdated:
      look.colour = TileColour::GreenOutline;
      look.lines = {"already updated, remove the unit", view.unitLabel};
      break;
    case PortState::Interrupted:
      look.colour = TileColour::Amber;
      look.lines = {"interrupted, remove the unit", view.unitLabel};
      break;
  }
  // A view may lack a label or a step. Dropping the empty lines here keeps gaps out of the tile:
  // an Ok view without a label but with 12.34 seconds shows "OK, remove the unit" and "12.3 s".
  look.lines.erase(std::remove(look.lines.begin(), look.lines.end(), std::string()),
                   look.lines.end());
  return look;
}

// GreenOutline gets a light ground here; on_paint draws its outline in the colour of Green.
wxColour background_of(TileColour colour) {
  switch (colour) {
    case TileColour::Grey:
      return wxColour(150, 150, 150);
    case TileColour::Blue:
      return wxColour(30, 90, 200);
    case TileColour::Green:
    case TileColour::GreenOutline:
      return colour == TileColour::Green ? wxColour(30, 150, 60) : wxColour(235, 235, 235);
    case TileColour::Red:
      return wxColour(200, 30, 30);
    case TileColour::Amber:
      return wxColour(220, 140, 0);
    case TileColour::Dark:
      return wxColour(45, 45, 45);
  }
  return wxColour(150, 150, 150);
}

wxColour text_colour_of(TileColour colour) {
  switch (colour) {
    case TileColour::Grey:
    case TileColour::GreenOutline:
    case TileColour::Amber:
      return *wxBLACK;
    case TileColour::Dark:
      return wxColour(190, 190, 190);
    default:
      return *wxWHITE;
  }
}

// Decides whether closing the window asks first. The step is compared as text, so these words must
// stay the ones the run reports; a renamed step would let the window end the shift without the
// question.
bool being_written(const PortView& view) {
  if (view.state != PortState::Updating) return false;
  return view.step == "erasing" || view.step == "writing" || view.step == "verifying" ||
         view.step == "repairing";
}

std::string counts_text(const production::RunCounts& counts, int lastHour,
                        std::chrono::seconds sinceStart) {
  // An interrupted unit counts as failed, in the sum and in the yield: 8 ok, 1 failed and 1
  // interrupted show "OK 8   FAILED 2   Yield 80 %". Before the first unit the yield is "-", which
  // also avoids a division by zero.
  const int units = counts.ok + counts.failed + counts.interrupted;
  std::string text = "OK " + std::to_string(counts.ok) + "   FAILED " +
                     std::to_string(counts.failed + counts.interrupted);
  text += "   Yield ";
  text += units > 0
              ? std::to_string(static_cast<int>(std::lround(100.0 * counts.ok / units))) + " %"
              : std::string("-");
  text += "   Last hour " + std::to_string(lastHour);
  const long long s = sinceStart.count();
  char since[32];
  // Hours are not wrapped into days: 3725 seconds give 1:02:05, and 90000 give 25:00:00.
  std::snprintf(since, sizeof since, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  text += std::string("   Since start ") + since;
  return text;
}

ReportEvent::ReportEvent(Report report)
    : wxEvent(0, EVT_STATION_REPORT), report(std::move(report)) {}

void Relay::attach(wxEvtHandler* target) {
  // post() holds the same lock while it queues, so once a change of target returns, no post is
  // still using the old one.
  std::lock_guard guard(_lock);
  _target = target;
}

void Relay::post(Report report) {
  std::lock_guard guard(_lock);
  // wxQueueEvent may be called from any thread and takes ownership of the event, which the target
  // handles later in its own event loop. Without a target the report is dropped.
  if (_target) wxQueueEvent(_target, new ReportEvent(std::move(report)));
}

void Relay::port_added(const PortView& view) { post(PortReport{view}); }
void Relay::port_changed(const PortView& view) { post(PortReport{view}); }
void Relay::unit_finished(const PortView& view, const record::UpdateRecord& row, double seconds,
                          const production::RunCounts& counts) {
  // The summary is put into words here, on the calling thread, so the window only has to append a
  // finished line to its log.
  post(UnitReport{view, production::summary_line(row, seconds, 0), counts});
}
void Relay::record_changed(const production::RecordView& record) { post(RecordReport{record}); }
void Relay::line(production::LineKind kind, const std::string& text) {
  post(LineReport{kind, text});
}
void Relay::stop_requested(platform::StopRequest, bool second) { post(StopReport{second}); }

Tile::Tile(wxWindow* parent, const PortView& view)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(220, 160), wxFULL_REPAINT_ON_RESIZE),
      _view(view),
      _look(tile_look(view)) {
  // wxAutoBufferedPaintDC needs this style: the paint handler covers the whole area itself, and no
  // separate erase makes the tile flicker.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetName("tile " + to_wx(view.shortName.empty() ? view.port : view.shortName));
  Bind(wxEVT_PAINT, &Tile::on_paint, this);
}

// Takes over the view and returns whether a redraw is still owed. On true the caller must see to
// it that redraw_if_due() runs later; until then _look, and with it texts(), shows the earlier
// view while view() is already current.
bool Tile::show(const PortView& view) {
  const bool stateChanged = view.state != _view.state;
  _view = view;
  if (stateChanged) {
    _look = tile_look(_view);
    // The new look covers any progress still waiting, so the next timer round need not paint this
    // tile again.
    _due = false;
    Refresh();
    return false;
  }
  _due = true;
  return true;
}

void Tile::redraw_if_due() {
  if (!_due) return;
  _due = false;
  _look = tile_look(_view);
  Refresh();
}

// The port's name comes first, and on_paint relies on that when it draws front() as the heading.
std::vector<std::string> Tile::texts() const {
  std::vector<std::string> texts{_view.shortName.empty() ? _view.port : _view.shortName};
  texts.insert(texts.end(), _look.lines.begin(), _look.lines.end());
  return texts;
}

wxRect Tile::background_strip() const {
  const wxSize size = GetClientSize();
  const int height = std::max(2, static_cast<int>(size.y * STRIP_SHARE));
  // Inside the outline of a tile that has one.
  const int inset = std::max(8, size.y / 16) + 2;
  // The inset is the outline's width plus 2: a client area of 220 by 160 has an outline of 10, so
  // the strip starts at x = 12 and is 196 wide. The lower bound of 1 keeps the width positive on a
  // very narrow tile.
  return wxRect(inset, size.y - height - 1, std::max(1, size.x - 2 * inset), height - inset / 2);
}

void Tile::on_paint(wxPaintEvent&) {
  ++_paints;
  _paintedColour = _look.colour;
  wxAutoBufferedPaintDC dc(this);
  const wxSize size = GetClientSize();
  const wxColour background = background_of(_look.colour);
  const wxColour ink = text_colour_of(_look.colour);
  dc.SetBackground(wxBrush(background));
  dc.Clear();
  if (_look.colour == TileColour::GreenOutline) {
    const int width = std::max(8, size.y / 16);
    dc.SetPen(wxPen(background_of(TileColour::Green), width));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    // The pen is centred on the rectangle's edge, so starting half a width inside puts the
    // outline's outer side on the tile's edge.
    dc.DrawRectangle(width / 2, width / 2, size.x - width, size.y - width);
  }
  const int margin = std::max(10, size.y / 14);
  // Text and bar must end above margin + usable. In a tile of 220 by 160 the margin is 11 and
  // usable is 144 - 11 = 133, so nothing is written below y = 144, and a line may be 220 - 22 =
  // 198 wide.
  const int usable = static_cast<int>(size.y * (1.0 - STRIP_SHARE)) - margin;
  const int avail = size.x - 2 * margin;
  int y = margin;
  dc.SetTextForeground(ink);
  // Each line in the largest type that fits the tile's width, down to the
  // smallest still read from a distance; a longer line (a reason) is wrapped
  // at its spaces.
  const int smallest = std::clamp(size.y / 14, 11, 28);
  // Draws one text at y and moves y below it, shrinking the type first and wrapping only what is
  // still too wide at the smallest size.
  const auto draw_line = [&](const std::string& text, int pixels, bool bold) {
    wxFont font(wxFontInfo(wxSize(0, pixels)).Family(wxFONTFAMILY_SWISS).Bold(bold));
    dc.SetFont(font);
    wxString rest = to_wx(text);
    while (dc.GetTextExtent(rest).x > avail && pixels > smallest) {
      // Steps of a tenth, rounded down: 26 goes to 23, 20, 18, 16, 14, 12 and then 11 where that
      // is the smallest. The lower bound makes the loop end exactly there.
      pixels = std::max(smallest, pixels * 9 / 10);
      font.SetPixelSize(wxSize(0, pixels));
      dc.SetFont(font);
    }
    while (!rest.empty()) {
      wxString piece = rest;
      if (dc.GetTextExtent(piece).x > avail) {
        // The longest run of words that fits; a single word too long is cut.
        std::size_t cut = piece.size();
        while (cut > 1 && dc.GetTextExtent(piece.Left(cut)).x > avail) {
          // The search leaves out the last character of the current cut, so each pass shortens it
          // even when it ends in a space. Without a usable space it gives up one character at a
          // time, and never the last one, so the outer loop always gets ahead.
          const std::size_t space = piece.Left(cut - 1).find_last_of(' ');
          cut = space == wxString::npos || space == 0 ? cut - 1 : space;
        }
        piece = piece.Left(cut);
      }
      const wxSize extent = dc.GetTextExtent(piece);
      // What does not fit in height is left out, and y stays where it is, so a later line in
      // smaller type may still find room there.
      if (y + extent.y > margin + usable) return;
      dc.DrawText(piece, margin, y);
      y += extent.y + margin / 4;
      rest = rest.Mid(piece.size());
      // The space at which the line was broken would otherwise indent the next one.
      rest.Trim(false);
    }
    y += margin / 8;
  };
  // The sizes follow the tile's height within limits: a height of 160 gives 26 for the name, 17
  // for the first line and 13 for the others, before any shrinking.
  const int big = std::clamp(size.y / 6, 14, 72);
  const int middle = std::clamp(size.y / 9, 12, 48);
  const int small = std::clamp(size.y / 12, 11, 36);
  draw_line(texts().front(), big, true);
  for (std::size_t i = 0; i < _look.lines.size(); ++i)
    draw_line(_look.lines[i], i == 0 ? middle : small, i == 0);
  // The bar goes below the last line drawn, and is left out when the text has used up the height.
  if (_look.percent >= 0) {
    const int barHeight = std::clamp(size.y / 10, 8, 40);
    if (y + barHeight <= margin + usable) {
      dc.SetPen(wxPen(ink, 2));
      dc.SetBrush(*wxTRANSPARENT_BRUSH);
      dc.DrawRectangle(margin, y, avail, barHeight);
      dc.SetPen(*wxTRANSPARENT_PEN);
      dc.SetBrush(wxBrush(ink));
      // The fill lies 2 pixels inside the frame. With 198 available, 50 % fills 194 * 50 / 100 =
      // 97 pixels; a percentage above 100 is held at 100 so that the fill stays within the frame.
      dc.DrawRectangle(margin + 2, y + 2, (avail - 4) * std::min(_look.percent, 100) / 100,
                       barHeight - 4);
    }
  }
}

StationFrame::StationFrame(const HeaderFacts& facts, const std::vector<std::string>& ports,
                           StationControls controls)
    : wxFrame(nullptr, wxID_ANY, to_wx(std::string(TITLE) + " - " + facts.imageName),
              wxDefaultPosition, wxSize(1000, 720)),
      _controls(std::move(controls)),
      _progressTimer(this),
      _clock(this) {
  auto* root = new wxBoxSizer(wxVERTICAL);
  auto* header = new wxBoxSizer(wxHORIZONTAL);
  auto* facts_sizer = new wxBoxSizer(wxVERTICAL);
  // Adds to the column at once, so the order of the calls below is the order on the screen.
  const auto label = [this, facts_sizer](const std::string& text, int points, bool bold) {
    auto* item = new wxStaticText(this, wxID_ANY, to_wx(text));
    wxFont font = item->GetFont();
    font.SetPointSize(points);
    if (bold) font.MakeBold();
    item->SetFont(font);
    facts_sizer->Add(item, 0, wxBOTTOM, 2);
    return item;
  };
  _image = label(facts.imageName + " (" + std::to_string(facts.imageSize) + " bytes)", 14, true);
  std::string signature;
  for (const auto& line : facts.signatureLines) signature += (signature.empty() ? "" : "\n") + line;
  _signature = label(signature, 11, false);
  _record = label("Record: " + facts.record, 11, false);
  _waiting = label(facts.waitingLine, 12, true);
  _waiting->SetForegroundColour(wxColour(190, 0, 0));
  _waiting->Show(!facts.waitingLine.empty());
  header->Add(facts_sizer, 1, wxALL | wxEXPAND, 8);
  _endShift = new wxButton(this, wxID_ANY, END_SHIFT_LABEL, wxDefaultPosition, wxSize(180, 64));
  wxFont buttonFont = _endShift->GetFont();
  buttonFont.SetPointSize(16);
  buttonFont.MakeBold();
  _endShift->SetFont(buttonFont);
  header->Add(_endShift, 0, wxALL | wxALIGN_CENTER_VERTICAL, 8);
  root->Add(header, 0, wxEXPAND);
  _counts = new wxStaticText(this, wxID_ANY, "");
  wxFont countsFont = _counts->GetFont();
  countsFont.SetPointSize(20);
  countsFont.MakeBold();
  _counts->SetFont(countsFont);
  root->Add(_counts, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);

  _tilePanel = new wxPanel(this);
  // Panel and grid must exist before the first tile_for(), which puts its tile on the panel and
  // lays out the grid.
  _grid = new wxGridSizer(1, 1, 6, 6);
  _tilePanel->SetSizer(_grid);
  root->Add(_tilePanel, 1, wxEXPAND | wxLEFT | wxRIGHT, 6);

  _details = new wxToggleButton(this, wxID_ANY, DETAILS_LABEL);
  root->Add(_details, 0, wxALL, 6);
  _log = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(-1, 160),
                        wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP);
  _log->SetFont(wxFont(wxFontInfo(10).Family(wxFONTFAMILY_TELETYPE)));
  _log->Hide();
  root->Add(_log, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
  SetSizer(root);

  // The named ports have their tiles from the start; patterns add theirs as
  // the run finds their ports.
  for (const auto& port : ports) {
    // A name with *, ? or [ is a pattern, not a port: "/dev/ttyUSB0" gets a tile here,
    // "/dev/ttyUSB*" does not.
    if (port.find_first_of("*?[") != std::string::npos) continue;
    PortView view;
    view.port = port;
    view.shortName = production::short_port_name(port);
    view.state = PortState::Waiting;
    tile_for(view);
  }
  show_counts();

  Bind(EVT_STATION_REPORT, &StationFrame::on_report, this);
  Bind(wxEVT_CLOSE_WINDOW, &StationFrame::on_close, this);
  // Both timers send their events to the frame, so the ids are needed to keep the progress round
  // and the clock apart.
  Bind(wxEVT_TIMER, &StationFrame::on_progress_timer, this, _progressTimer.GetId());
  Bind(wxEVT_TIMER, &StationFrame::on_clock, this, _clock.GetId());
  _endShift->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { end_shift(); });
  _details->Bind(wxEVT_TOGGLEBUTTON, [this](wxCommandEvent&) { toggle_details(); });
  // The time since the start is shown to the second.
  _clock.Start(1000);
}

StationFrame::~StationFrame() {
  _progressTimer.Stop();
  _clock.Stop();
}

Tile* StationFrame::tile(const std::string& port) const {
  const auto found = _byPort.find(port);
  return found == _byPort.end() ? nullptr : found->second;
}

// Finds the port's tile or makes it, so a port has one tile however often it is reported. The
// panel owns the tile as its parent window; _tiles and _byPort only point to it.
Tile* StationFrame::tile_for(const PortView& view) {
  if (Tile* known = tile(view.port)) return known;
  auto* made = new Tile(_tilePanel, view);
  _tiles.push_back(made);
  _byPort[view.port] = made;
  lay_out_tiles();
  return made;
}

// Keeps the grid near square: 5 tiles give ceil(sqrt(5)) = 3 columns and (5 + 2) / 3 = 2 rows. A
// count of at least 1 keeps the division valid while there is no tile.
void StationFrame::lay_out_tiles() {
  const int count = std::max<int>(1, static_cast<int>(_tiles.size()));
  const int cols = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
  const int rows = (count + cols - 1) / cols;
  _grid->SetCols(cols);
  _grid->SetRows(rows);
  // False takes the tiles out of the sizer without destroying them; they are added again in the
  // order of their creation.
  _grid->Clear(false);
  for (Tile* each : _tiles) _grid->Add(each, 1, wxEXPAND);
  _tilePanel->Layout();
}

std::string StationFrame::counts_line() const { return _counts->GetLabel().utf8_string(); }
std::string StationFrame::record_line() const { return _record->GetLabel().utf8_string(); }
// Empty while the label is hidden, whatever text it holds.
std::string StationFrame::waiting_line() const {
  return _waiting->IsShown() ? _waiting->GetLabel().utf8_string() : std::string();
}
std::string StationFrame::signature_line() const { return _signature->GetLabel().utf8_string(); }
std::string StationFrame::image_line() const { return _image->GetLabel().utf8_string(); }
bool StationFrame::details_shown() const { return _log->IsShown(); }

std::vector<std::string> StationFrame::log_lines() const {
  std::vector<std::string> lines;
  const std::string text = _log->GetValue().utf8_string();
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // A last line without its newline still counts, while a closing newline adds no empty line:
  // "a\nb\n" gives "a" and "b".
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

void StationFrame::on_report(ReportEvent& event) { take(event.report); }

void StationFrame::take(const Report& report) {
  if (const auto* port = std::get_if<PortReport>(&report)) {
    Tile* shown = tile_for(port->view);
    // A running timer is left alone. Restarting it with every report would push the redraw off for
    // as long as reports arrive faster than the round.
    if (shown->show(port->view) && !_progressTimer.IsRunning())
      _progressTimer.StartOnce(PROGRESS_ROUND_MS);
  } else if (const auto* unit = std::get_if<UnitReport>(&report)) {
    if (tile_for(unit->view)->show(unit->view) && !_progressTimer.IsRunning())
      _progressTimer.StartOnce(PROGRESS_ROUND_MS);
    _runCounts = unit->counts;
    // Stamped when the report is handled, for the count of the last hour; units of every outcome
    // go in.
    _finishedAt.push_back(std::chrono::steady_clock::now());
    show_counts();
    append_log(unit->summary);
  } else if (const auto* rec = std::get_if<RecordReport>(&report)) {
    // An empty place leaves the label as it was, while the waiting line is always replaced and
    // hidden when empty.
    if (!rec->record.where.empty()) _record->SetLabel(to_wx("Record: " + rec->record.where));
    _waiting->SetLabel(to_wx(rec->record.waitingLine));
    _waiting->Show(!rec->record.waitingLine.empty());
    Layout();
  } else if (const auto* line = std::get_if<LineReport>(&report)) {
    append_log(line->text);
  } else if (std::get_if<StopReport>(&report)) {
    // The request may have come from outside the window, such as a signal. Marking it here makes
    // the next close count as the second request.
    _ending = true;
    _endShift->SetLabel(ENDING_LABEL);
    _endShift->Disable();
  } else if (const auto* end = std::get_if<EndReport>(&report)) {
    // Set before the callback, which may end the process or destroy this window; nothing of the
    // frame is used after it.
    _ended = true;
    _progressTimer.Stop();
    _clock.Stop();
    if (_controls.ended) _controls.ended(*end);
  }
}

void StationFrame::end_shift() {
  // The run may have ended while on_close was still waiting for its question to be answered.
  if (_ended) return;
  if (!_ending) {
    _ending = true;
    _endShift->SetLabel(ENDING_LABEL);
    _endShift->Disable();
  }
  if (_controls.stop) _controls.stop(false);
}

void StationFrame::on_close(wxCloseEvent& event) {
  if (_ended || !event.CanVeto()) {
    // A close that cannot be vetoed leaves no time for a second one, so the run is asked to stop
    // at once before the window goes.
    if (!_ended && _controls.stop) _controls.stop(true);
    Destroy();
    return;
  }
  // The window ends when the run has ended, never before: the rows come first.
  event.Veto();
  // The question's box runs its own event loop, so another close can arrive while it is open; it
  // must not ask again or count as a second request.
  if (_asking) return;
  if (_ending) {
    // The shift is already ending, so this close is the second request and stops the run at once.
    if (_controls.stop) _controls.stop(true);
    return;
  }
  // Looks at the tiles' current views, not at what they last painted, so a step whose redraw is
  // still waiting counts too.
  const bool writing = std::any_of(_tiles.begin(), _tiles.end(),
                                   [](const Tile* each) { return being_written(each->view()); });
  if (writing) {
    _asking = true;
    const bool yes = _controls.askEndWhenDone
                         ? _controls.askEndWhenDone(this)
                         : wxMessageBox(CLOSE_WHILE_WRITING_TEXT, TITLE, wxYES_NO | wxICON_QUESTION,
                                        this) == wxYES;
    _asking = false;
    // No leaves the shift running, with nothing changed.
    if (!yes) return;
  }
  end_shift();
}

void StationFrame::on_progress_timer(wxTimerEvent&) {
  // Serves all tiles in one round; the timer then rests until take() starts it for the next
  // postponed change.
  for (Tile* each : _tiles) each->redraw_if_due();
}

void StationFrame::on_clock(wxTimerEvent&) { show_counts(); }

void StationFrame::show_counts() {
  const auto now = std::chrono::steady_clock::now();
  // The times were added in order on a steady clock, so the oldest is in front and the loop can
  // stop at the first one within the hour. The clock's tick lets the count fall even when no unit
  // finishes.
  while (!_finishedAt.empty() && now - _finishedAt.front() > std::chrono::hours(1))
    _finishedAt.pop_front();
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - _start);
  const wxString text = to_wx(counts_text(_runCounts, static_cast<int>(_finishedAt.size()), since));
  // Set only when it changes: an unchanged label is not drawn again.
  if (_counts->GetLabel() != text) {
    _counts->SetLabel(text);
    // The new text may be wider or narrower than the space the label was given.
    _counts->GetParent()->Layout();
  }
}

void StationFrame::append_log(const std::string& text) { _log->AppendText(to_wx(text + "\n")); }

void StationFrame::toggle_details() {
  _log->Show(_details->GetValue());
  // Hands the log's space to the tiles or takes it back. The log is filled while hidden too, so
  // opening it shows the lines from before.
  Layout();
}

}  // namespace station
