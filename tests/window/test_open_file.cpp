/*
 * Drives the window's Open button with real files in a temporary folder and checks the loaded
 * image, the file label, the Connect button and the log. A test writes a file, then opens it
 * through a replaced file chooser, so the button's own handler runs without a dialog on screen.
 * Parameterised tests cover the spelling of the HEX extension and the place of HEX data in the
 * image. The stock dialog and the path helpers are tested on their own at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/filedlg.h>
#include <wx/testing.h>

#include <filesystem>
#include <fstream>

#include "flashing/image_check.h"
#include "window/frame_fixture.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

class OpenFile : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarvex-open-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The base class cleans up first, and the folder with the opened files goes last.
    FrameTest::TearDown();
    fs::remove_all(dir);
  }

  std::string write(const std::string& name, const std::string& content) {
    const fs::path path = dir / name;
    // Lets a name carry a folder of its own, such as "release.hex/firmware".
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned. An existing file is overwritten.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Opens path through the button as if the operator had chosen it.
  void open(const std::optional<std::string>& path) {
    // Counts the questions: the handler must ask for a file exactly once per click. A path of
    // nullopt plays the operator cancelling.
    int calls = 0;
    frame->chooseFile = [&](wxWindow* parent) -> std::optional<wxString> {
      EXPECT_EQ(parent, frame);
      ++calls;
      if (!path) return std::nullopt;
      return wxString::FromUTF8(*path);
    };
    // An event sent by hand would reach the handler of a disabled button too, so the state is
    // checked first.
    ASSERT_TRUE(frame->fileOpenButton->IsEnabled());
    wxCommandEvent ev(wxEVT_BUTTON, frame->fileOpenButton->GetId());
    ev.SetEventObject(frame->fileOpenButton);
    frame->fileOpenButton->ProcessWindowEvent(ev);
    EXPECT_EQ(calls, 1);
  }

  std::string log_text() const { return frame->log->GetValue().utf8_string(); }

  fs::path dir;
};

const std::string kHex =
    ":020000040800F2\n"  // linear base 0x08000000
    ":0400000001020304F2\n"
    ":02000600AABB93\n"  // two-byte gap at 4..5, filled with 0xFF
    ":00000001FF\n";
const Bytes kHexImage = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF, 0xAA, 0xBB};

TEST_F(OpenFile, RawFileLoadedByteForByte) {
  // The length is given because the content holds a zero byte, at which a plain C string would end
  // after three bytes. The line-end bytes and the colon would reveal a text-mode read or an
  // attempt to parse the file as HEX.
  const std::string content("\x0D\x0A\x1A\x00\xFF:1000", 9);
  const auto path = write("image.bin", content);
  open(path);
  ASSERT_TRUE(frame->firmware);
  EXPECT_EQ(*frame->firmware, Bytes(content.begin(), content.end()));
  EXPECT_EQ(frame->fileName->GetLabel(), "File: image.bin (9)");
  EXPECT_TRUE(frame->connectButton->IsEnabled());
}

TEST_F(OpenFile, EmptyRawFileIsAValidImage) {
  open(write("empty.bin", ""));
  // An empty image is still an image: the optional holds a vector of size 0, which differs from
  // having no firmware.
  ASSERT_TRUE(frame->firmware);
  EXPECT_TRUE(frame->firmware->empty());
  EXPECT_EQ(frame->fileName->GetLabel(), "File: empty.bin (0)");
  EXPECT_TRUE(frame->connectButton->IsEnabled());
}

TEST_F(OpenFile, DotOnlyInTheFolderNameMeansRaw) {
  open(write("release.hex/firmware", kHex));
  ASSERT_TRUE(frame->firmware);
  // The size is that of the HEX text itself; decoding it would have given 8 bytes.
  EXPECT_EQ(frame->firmware->size(), kHex.size());
  EXPECT_EQ(frame->fileName->GetLabel(), "File: firmware (" + std::to_string(kHex.size()) + ")");
}

class HexExtension : public OpenFile, public ::testing::WithParamInterface<const char*> {};

TEST_P(HexExtension, ReadAsIntelHexWhateverTheCase) {
  open(write(GetParam(), kHex));
  ASSERT_TRUE(frame->firmware) << log_text();
  EXPECT_EQ(*frame->firmware, kHexImage);
  // The label counts the 8 decoded bytes, gap included, not the length of the text.
  EXPECT_EQ(frame->fileName->GetLabel(), "File: " + wxString::FromUTF8(GetParam()) + " (8)");
}

INSTANTIATE_TEST_SUITE_P(Window, HexExtension,
                         ::testing::Values("fw.hex", "FW.HEX", "Fw.Hex", "a.b.hex"));

// Where a HEX file's data lands: from the flash start, so that the vector
// table is checked where the chip reads it.
struct Placement {
  // Becomes part of the test's name, so it may hold only letters and digits.
  const char* name;
  std::string text;
  Bytes image;
  bool runs;  // the image check passes
};

class HexPlacement : public OpenFile, public ::testing::WithParamInterface<Placement> {};

// Two little-endian words: stack pointer 0x20005000 and reset vector 0x08000101.
const Bytes kVectorTable = {0x00, 0x50, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};

// Puts data behind gap bytes of 0xFF, as in erased flash: a gap of 0x4000 and 8 bytes of data give
// 0x4008 bytes.
Bytes after_gap(std::size_t gap, const Bytes& data) {
  Bytes image(gap + data.size(), 0xFF);
  std::copy(data.begin(), data.end(), image.begin() + static_cast<long>(gap));
  return image;
}

TEST_P(HexPlacement, DataKeepsItsPlaceFromTheFlashStart) {
  open(write("fw.hex", GetParam().text));
  ASSERT_TRUE(frame->firmware) << log_text();
  EXPECT_EQ(*frame->firmware, GetParam().image);
  // image_problem gives an empty result for an image that passes, hence the negation.
  EXPECT_EQ(!flashing::image_problem(*frame->firmware), GetParam().runs);
}

// Base 0x08000000 and base 0 must give the same 8-byte image. The middle case has its data at
// offset 0x4000, so its image starts with 0xFF where the vector table is looked for, and the check
// fails.
INSTANTIATE_TEST_SUITE_P(
    Window, HexPlacement,
    ::testing::Values(Placement{"AtTheFlashStart",
                                ":020000040800F2\n:0800000000500020010100087E\n:00000001FF\n",
                                kVectorTable, true},
                      // Linked behind a boot loader of its own: the chip finds no table at
                      // the flash start.
                      Placement{"AboveTheFlashStart",
                                ":020000040800F2\n:0840000000500020010100083E\n:00000001FF\n",
                                after_gap(0x4000, kVectorTable), false},
                      Placement{"FromAddressZero", ":0800000000500020010100087E\n:00000001FF\n",
                                kVectorTable, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenFile, NameThatIsOnlyAnExtensionIsRaw) {
  open(write(".hex", kHex));
  ASSERT_TRUE(frame->firmware);
  EXPECT_EQ(frame->firmware->size(), kHex.size());
}

TEST_F(OpenFile, MalformedHexAfterGoodLoadDropsTheImage) {
  open(write("good.bin", "abc"));
  ASSERT_TRUE(frame->firmware);
  ASSERT_TRUE(frame->connectButton->IsEnabled());

  // The record's bytes add up to 0x0E, and the checksum must bring the sum to zero modulo 256, so
  // 0xF2 is right and 0xF3 is one too high.
  const auto bad = write("bad.hex", ":0400000001020304F3\n:00000001FF\n");  // wrong checksum
  ::testing::internal::CaptureStdout();
  open(bad);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line = "Error while reading file '" + bad + "'.";
  EXPECT_FALSE(frame->firmware);
  EXPECT_EQ(frame->fileName->GetLabel(), "File:");
  EXPECT_FALSE(frame->connectButton->IsEnabled());
  // Then the reader's reason, so the operator knows what to mend.
  const std::string reason = "Line 1: wrong checksum 0xF3, expected 0xF2.";
  // Standard output was captured for this one load, so it must match exactly; the pane also holds
  // earlier lines and is only searched.
  EXPECT_EQ(out, line + "\n" + reason + "\n");
  EXPECT_NE(log_text().find(line + "\n" + reason + "\n"), std::string::npos);
}

TEST_F(OpenFile, UnreadableFilesLogTheError) {
  const std::string missing = (dir / "missing.bin").string();
  const std::string folder = (dir / "folder.bin").string();
  fs::create_directory(folder);
  // Sparse, so only their size is large: reading a multi-GB file whole would
  // end the program instead of failing the load.
  const std::string huge = write("huge.bin", "");
  fs::resize_file(huge, 5ull << 30);
  const std::string hugeHex = write("huge.hex", kHex);
  // One byte more than 64 MiB, to test the limit at its edge, while the raw file is far beyond it.
  fs::resize_file(hugeHex, (64ull << 20) + 1);
  const std::pair<std::string, std::string> cases[] = {
      {missing, "No such file."},
      {folder, "It is a folder."},
      {(dir / "missing.hex").string(), "No such file."},
      {huge, "Larger than the limit of 64 MiB."},
      {hugeHex, "Larger than the limit of 64 MiB."},
  };
  for (const auto& [path, reason] : cases) {
    // A good load before each failure shows that the failure itself removes the image; otherwise
    // it could simply be missing since the previous case.
    open(write("ok.bin", "x"));
    ASSERT_TRUE(frame->firmware);
    open(path);
    EXPECT_FALSE(frame->firmware) << path;
    EXPECT_EQ(frame->fileName->GetLabel(), "File:");
    EXPECT_NE(log_text().find("Error while reading file '" + path + "'.\n" + reason + "\n"),
              std::string::npos)
        << log_text();
  }
}

TEST_F(OpenFile, CancelChangesNothing) {
  open(write("keep.bin", "1234"));
  const wxString logBefore = frame->log->GetValue();
  // Cancelling must keep the image, the label, the Connect button and the log as the first load
  // left them.
  open(std::nullopt);
  ASSERT_TRUE(frame->firmware);
  EXPECT_EQ(frame->firmware->size(), 4u);
  EXPECT_EQ(frame->fileName->GetLabel(), "File: keep.bin (4)");
  EXPECT_TRUE(frame->connectButton->IsEnabled());
  EXPECT_EQ(frame->log->GetValue(), logBefore);
}

TEST_F(OpenFile, ConnectNeedsAPortToo) {
  ports->clear();
  // Brings the emptied port list into the window; a loaded image alone must then not enable
  // Connect.
  frame->update_ports();
  open(write("fw.bin", "1"));
  EXPECT_TRUE(frame->firmware);
  EXPECT_FALSE(frame->connectButton->IsEnabled());
}

// The stock dialog, driven by wx's dialog test hook: checks what the operator
// is shown. (GTK's chooser reports no path unless really shown, so the chosen
// path itself is covered through the chooser seam above.)
class ExpectFirmwareDialog : public wxExpectModalBase<wxFileDialog, ExpectFirmwareDialog> {
 public:
  ExpectFirmwareDialog(wxWindow* parent, int answer) : _parent(parent), _answer(answer) {}

 protected:
  // Called in place of showing the dialog; the returned value is what the code under test receives
  // as the operator's answer.
  int OnInvoked(wxFileDialog* dialog) const override {
    EXPECT_EQ(dialog->GetMessage(), "Open Firmware file");
    EXPECT_EQ(dialog->GetWildcard(), "Firmware files (*.bin;*.hex)|*.hex;*.bin");
    EXPECT_TRUE(dialog->HasFlag(wxFD_OPEN));
    EXPECT_TRUE(dialog->HasFlag(wxFD_FILE_MUST_EXIST));
    EXPECT_FALSE(dialog->HasFlag(wxFD_MULTIPLE));
    EXPECT_EQ(dialog->GetParent(), _parent);
    return _answer;
  }

 private:
  wxWindow* _parent;
  int _answer;
};

TEST_F(OpenFile, StockDialogShowsTheFirmwareFilter) {
  frame->Show();  // a hidden parent is not used for a modal dialog
  ASSERT_TRUE(guitest::pump_until([&] { return frame->IsShownOnScreen(); }));
  std::optional<wxString> chosen;
  wxTEST_DIALOG(chosen = window::show_file_dialog(frame), ExpectFirmwareDialog(frame, wxID_OK));
  EXPECT_TRUE(chosen.has_value());
  // chosen still holds the value from the OK run, so it ends up empty only if cancelling really
  // returns nothing.
  wxTEST_DIALOG(chosen = window::show_file_dialog(frame), ExpectFirmwareDialog(frame, wxID_CANCEL));
  EXPECT_FALSE(chosen.has_value());
}

TEST(FileNames, ExtensionAndBaseName) {
  // Leading dots do not start an extension, so "..hex" has none, where std::filesystem would
  // report ".hex". The case of the letters is kept, and a name ending in a dot has the extension
  // ".".
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/fw.hex", ".hex"}, {"/a/b/fw.HEX", ".HEX"}, {"/a.b/fw", ""}, {"/a/.hex", ""},
      {"/a/..hex", ""},        {"/a/x.tar.gz", ".gz"},  {"/a/fw.", "."}, {"fw.bin", ".bin"},
  };
  for (const auto& [path, ext] : cases) EXPECT_EQ(window::file_extension(path), ext) << path;
  EXPECT_EQ(window::base_name("/a.b/c/fw.hex"), "fw.hex");
  EXPECT_EQ(window::base_name("fw.hex"), "fw.hex");
}

}  // namespace
