// The flash worker against the simulated boot loader on real pseudo-terminals,
// with a plain event handler standing in for the window: the events of each
// step with their counts and texts, the pages it erases and the image it
// writes, its repair verdict, and that every failure reaches the window.
#include <gtest/gtest.h>
#include <wx/app.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "flasher/flasher_image.h"
#include "flashing/flash_connection.h"
#include "flashing/update_sequence.h"
#include "platform/serial_port.h"
#include "sim/firmware.h"
#include "sim/sim_device.h"
#include "support/wait.h"

namespace {

using namespace flashing;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// What the window saw of one event.
struct Seen {
  std::string kind;  // "state", "erase", "write", "verify", "repair", "verdict", "repaired"
  long long done = 0;
  long long total = 0;
  bool flag = false;  // connected, finished or ok
  std::string message;
  Rewrite rewrite = false;
};

// Stands in for the window: records every flash event, handled on the test
// thread as the main loop would.
class Window {
 public:
  Window() {
    EVT_FLASH_CONNECTION_STATE_EVENT(&handler, [this](FlashConnectionStateEvent& e) {
      seen.push_back({"state", 0, 0, e.connected, e.message.value_or("")});
    });
    EVT_FLASH_ERASE_BLOCKS_EVENT(&handler, [this](FlashEraseBlocksEvent& e) {
      seen.push_back({"erase", e.nErased, e.nTotal, e.finished, e.message.value_or("")});
    });
    EVT_FLASH_WRITE_BLOCKS_EVENT(&handler, [this](FlashWriteBlocksEvent& e) {
      seen.push_back({"write", e.nWritten, e.nTotal, e.finished, e.message.value_or("")});
    });
    EVT_FLASH_VERIFY_BLOCKS_EVENT(&handler, [this](FlashVerifyBlocksEvent& e) {
      seen.push_back({"verify", e.nVerified, e.nTotal, e.finished, e.message.value_or("")});
    });
    EVT_FLASH_REPAIR_BLOCKS_EVENT(&handler, [this](FlashRepairBlocksEvent& e) {
      seen.push_back({"repair", e.nWritten, e.nTotal, e.finished, e.message.value_or("")});
    });
    EVT_FLASH_VERIFY_FINISHED_EVENT(&handler, [this](FlashVerifyFinishedEvent& e) {
      seen.push_back({"verdict", 0, 0, e.ok.value_or(false), e.message.value_or(""), e.rewrite});
    });
    EVT_FLASH_REPAIR_FINISHED_EVENT(&handler, [this](FlashRepairFinishedEvent& e) {
      seen.push_back({"repaired", 0, 0, false, e.message.value_or("")});
    });
  }

  // Handles queued events until one of the kind has arrived since the last
  // call; that event, or a failed test.
  Seen next(const std::string& kind, milliseconds within = milliseconds(20000)) {
    const bool arrived = testsupport::wait_until(
        [&] {
          wxAppConsole::GetInstance()->ProcessPendingEvents();
          for (std::size_t i = _read; i < seen.size(); ++i) {
            if (seen[i].kind == kind) return true;
          }
          return false;
        },
        within);
    if (!arrived) {
      ADD_FAILURE() << "no " << kind << " event";
      return {};
    }
    while (seen[_read].kind != kind) ++_read;
    return seen[_read++];
  }

  // The events of one kind seen so far.
  std::vector<Seen> of(const std::string& kind) const {
    std::vector<Seen> out;
    for (const auto& s : seen) {
      if (s.kind == kind) out.push_back(s);
    }
    return out;
  }

  wxEvtHandler handler;
  std::vector<Seen> seen;

 private:
  std::size_t _read = 0;
};

Bytes random_image(std::size_t size, unsigned seed = 7) {
  Bytes image(size);
  std::mt19937 rng(seed);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  return image;
}

std::unique_ptr<sim::SimDevice> boot_loader(std::uint32_t flashSize,
                                            const sim::FaultConfig& faults = {}) {
  sim::SimConfig config;
  config.startMode = sim::Mode::Bootloader;
  config.bootloader.flashSize = flashSize;
  config.faults = faults;
  auto device = std::make_unique<sim::SimDevice>(config);
  device->start();
  return device;
}

// A facade whose boot-loader link is up.
std::shared_ptr<FlashConnection> connected(Window& window, const sim::SimDevice& device,
                                           std::optional<Bytes> image) {
  auto flash = FlashConnection::create(&window.handler, device.port(), std::move(image));
  const Seen state = window.next("state");
  EXPECT_TRUE(state.flag) << state.message;
  EXPECT_EQ(state.message, "Connection to boot-loader established.");
  EXPECT_TRUE(flash->connected);
  return flash;
}

TEST(FlashProgress, PercentagesRoundHalvesAwayFromZero) {
  const struct {
    long long done, total;
    const char* text;
  } cases[] = {{1, 8, "13%"}, {3, 8, "38%"}, {5, 8, "63%"}, {1, 3, "33%"},
               {2, 3, "67%"}, {0, 7, "0%"},  {8, 8, "100%"}};
  for (const auto& c : cases) {
    EXPECT_EQ(progress_percent(c.done, c.total), c.text) << c.done << " of " << c.total;
  }
}

TEST(FlashProgress, ReportsBecomeEventsOfTheirKindAndOthersAreIgnored) {
  Window window;
  auto facade = FlashConnection::create(&window.handler, "/nonexistent/port");
  window.next("state");
  facade->flash_progress(Mcuload::PROGRESS_WRITE, 1, 8, false);
  facade->flash_progress(Mcuload::PROGRESS_VERIFY, 256, 512, false);
  facade->flash_progress(Mcuload::PROGRESS_UPDATE, 1024, 1024, true);
  facade->flash_progress(4, 1, 2, false);
  facade->flash_progress(Mcuload::PROGRESS_WRITE, 0, 0, false);  // an empty image

  const Seen write = window.next("write");
  EXPECT_EQ(write.message, "Writing 13%...");
  EXPECT_FALSE(write.flag);
  EXPECT_EQ(window.next("verify").message, "Verifying 50%...");
  const Seen repair = window.next("repair");
  EXPECT_EQ(repair.message, "Repairing errors finished.");
  EXPECT_TRUE(repair.flag);
  const Seen empty = window.next("write");
  EXPECT_EQ(empty.message, "Writing finished.");
  EXPECT_TRUE(empty.flag);
  EXPECT_EQ(window.seen.size(), 5u);  // the state event and four progress events
}

TEST(FlashEvents, CopiesKeepKindAndFields) {
  FlashVerifyFinishedEvent verdict("Verification ERROR.", false, std::vector<int>{3, 5});
  std::unique_ptr<wxEvent> copy(verdict.Clone());
  auto* same = dynamic_cast<FlashVerifyFinishedEvent*>(copy.get());
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->GetEventType(), wxFLASH_VERIFY_FINISHED_EVENT);
  EXPECT_EQ(same->message, "Verification ERROR.");
  EXPECT_EQ(same->ok, false);
  EXPECT_EQ(std::get<std::vector<int>>(same->rewrite), (std::vector<int>{3, 5}));

  FlashEraseBlocksEvent defaults;
  EXPECT_EQ(defaults.GetEventType(), wxFLASH_ERASE_BLOCKS_EVENT);
  EXPECT_EQ(defaults.nErased, 0);
  EXPECT_FALSE(defaults.finished);
  EXPECT_FALSE(defaults.message.has_value());
  FlashVerifyFinishedEvent noVerdict;
  EXPECT_FALSE(noVerdict.ok.has_value());
  EXPECT_EQ(std::get<bool>(noVerdict.rewrite), false);
}

TEST(FlashErrors, DescriptionsNameTheKindAndText) {
  const auto of = [](auto error) { return describe_error(std::make_exception_ptr(error)); };
  EXPECT_EQ(of(NoAnswerException()), "NoAnswerException('No answer.',)");
  EXPECT_EQ(of(std::invalid_argument("bad page")), "invalid_argument('bad page',)");
  EXPECT_EQ(of(std::bad_alloc()), "bad_alloc('std::bad_alloc',)");
  EXPECT_EQ(of(platform::SerialError("Input/output error")), "SerialError('Input/output error',)");
  EXPECT_EQ(of(platform::SerialTimeoutError()), "SerialTimeoutError()");
}

// The whole road of one update on 16 pages, settings kept: 8 pages erased
// with their percentages, the image written and read back, the firmware
// started, the settings pages untouched.
TEST(FlashWorker, UpdateWithSettingsKeptErasesEightOfSixteenPagesAndStartsTheFirmware) {
  auto device = boot_loader(16 * 1024);
  Window window;
  const Bytes image = random_image(5000);
  auto flash = connected(window, *device, image);

  flash->keep_settings(true);
  flash->erase_blocks(120);
  std::vector<std::string> texts;
  for (int n = 0; n <= 8; ++n) {
    const Seen e = window.next("erase");
    EXPECT_EQ(e.done, n);
    EXPECT_EQ(e.total, 8);
    EXPECT_EQ(e.flag, n == 8);
    texts.push_back(e.message);
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Erasing 0%...", "Erasing 13%...", "Erasing 25%...",
                                      "Erasing 38%...", "Erasing 50%...", "Erasing 63%...",
                                      "Erasing 75%...", "Erasing 88%...", "Erasing finished."}));

  flash->write();
  Seen w;
  do {
    w = window.next("write");
  } while (!w.flag);
  EXPECT_EQ(w.done, 5000);
  EXPECT_EQ(w.total, 5000);
  EXPECT_EQ(w.message, "Writing finished.");
  EXPECT_EQ(window.of("write").size(), 1u + (5000 + 255) / 256);  // one before each block and after

  flash->verify();
  const Seen verdict = window.next("verdict");
  EXPECT_TRUE(verdict.flag);
  EXPECT_EQ(verdict.message, "Verification OK.");
  EXPECT_EQ(window.of("verify").back().message, "Verifying finished.");
  EXPECT_TRUE(testsupport::wait_until([&] { return device->mode() == sim::Mode::Normal; }));

  flash->disconnect();
  const Seen closed = window.next("state");
  EXPECT_FALSE(closed.flag);
  EXPECT_EQ(closed.message, "Connection closed.");
  EXPECT_FALSE(flash->connected);
  const Bytes flashed = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flashed.begin()));
  EXPECT_TRUE(device->settings_intact());
}

// What the worker erases and writes on 64 KiB of 1 KiB pages, with and
// without the settings area.
TEST(FlashWorker, PagesAndImageAreCutToTheFlashLessTheSettingsWhenKept) {
  auto device = boot_loader(64 * 1024);
  Window window;
  auto flash = connected(window, *device, random_image(70 * 1024));
  FlashThread& worker = *flash->flashThread;  // idle on its queue from here on

  EXPECT_EQ(worker.get_erase_pages(), 64);
  EXPECT_EQ(worker.get_firmware()->size(), 64u * 1024);
  worker.keep_settings(true);
  EXPECT_EQ(worker.get_erase_pages(), 56);
  EXPECT_EQ(worker.get_firmware()->size(), 56u * 1024);

  flash->set_firmware(random_image(3000));
  EXPECT_EQ(worker.get_firmware()->size(), 3000u);  // shorter images stay whole
}

TEST(FlashWorker, RepairVerdictFollowsTheThirdOfThePages) {
  auto device = boot_loader(128 * 1024);
  Window window;
  const Bytes image = random_image(100 * 1024);
  auto flash = connected(window, *device, image);
  FlashThread& worker = *flash->flashThread;
  const auto differing = [&](int pages) {
    Bytes mem = image;
    for (int p = 0; p < pages; ++p) mem[static_cast<std::size_t>(p) * 3 * 1024 % mem.size()] ^= 1;
    return determine_rewrite(mem, worker);
  };

  EXPECT_EQ(std::get<bool>(differing(0)), false);
  const Rewrite list = differing(33);
  ASSERT_TRUE(std::holds_alternative<std::vector<int>>(list));
  EXPECT_EQ(std::get<std::vector<int>>(list).size(), 33u);
  EXPECT_EQ(std::get<std::vector<int>>(list)[1], 3);
  EXPECT_EQ(std::get<bool>(differing(34)), true);

  // A read-back that ends inside page 97 lists it and every page after it.
  Bytes shortMem(image.begin(), image.begin() + 97 * 1024 + 10);
  shortMem[5 * 1024] ^= 0x80;
  EXPECT_EQ(std::get<std::vector<int>>(determine_rewrite(shortMem, worker)),
            (std::vector<int>{5, 97, 98, 99}));

  // Fewer than three whole pages: any difference repeats the update.
  flash->set_firmware(random_image(2 * 1024 + 100));
  Bytes small = *worker.get_firmware();
  small[0] ^= 1;
  EXPECT_EQ(std::get<bool>(determine_rewrite(small, worker)), true);
}

TEST(FlashWorker, RepairRewritesListedPagesAndVerificationThenPasses) {
  sim::FaultConfig faults;
  faults.corruptBlocks = {5};  // lands in page 1 of 1 KiB
  auto device = boot_loader(16 * 1024, faults);
  Window window;
  const Bytes image = random_image(6 * 1024);
  auto flash = connected(window, *device, image);

  flash->erase_blocks();
  while (!window.next("erase").flag) {
  }
  flash->write();
  while (!window.next("write").flag) {
  }
  flash->verify();
  const Seen failed = window.next("verdict");
  EXPECT_FALSE(failed.flag);
  EXPECT_EQ(failed.message, "Verification ERROR.");
  ASSERT_TRUE(std::holds_alternative<std::vector<int>>(failed.rewrite));
  EXPECT_EQ(std::get<std::vector<int>>(failed.rewrite), std::vector<int>{1});
  EXPECT_EQ(device->mode(), sim::Mode::Bootloader);  // no Go after a difference

  flash->rewrite({1});
  EXPECT_EQ(window.next("repaired").message, "Repairing firmware errors finished.");
  const auto repairs = window.of("repair");
  ASSERT_FALSE(repairs.empty());
  EXPECT_EQ(repairs.back().done, 1024);
  EXPECT_EQ(repairs.back().total, 1024);
  EXPECT_EQ(repairs.back().message, "Repairing errors finished.");
  flash->verify();
  EXPECT_TRUE(window.next("verdict").flag);
}

// Pages 4 to 7 (sector 1) are write-protected: a repair of them fails
// quietly but still reports that it has finished, and the erase stops there
// with an error that lets go of the port.
TEST(FlashWorker, ProtectedPageFailsTheRepairQuietlyAndStopsTheErase) {
  auto device = boot_loader(16 * 1024);
  {
    Mcuload client(device->port(), 38400, 0);
    client.cmd_write_protect({1});
    client.disconnect();
  }
  Window window;
  auto flash = connected(window, *device, random_image(8 * 1024));

  flash->rewrite({5, 6});
  EXPECT_EQ(window.next("repaired").message, "Repairing firmware errors finished.");

  flash->erase_blocks();
  const Seen error = window.next("state");
  EXPECT_FALSE(error.flag);
  EXPECT_EQ(error.message, "Error: NoAckDataException('NoACK for data.',)");
  const auto erased = window.of("erase");
  ASSERT_EQ(erased.size(), 5u);  // 0 to 4 pages erased
  EXPECT_EQ(erased.back().done, 4);
  for (const auto& e : erased) EXPECT_FALSE(e.flag);
  EXPECT_TRUE(flash->connected);  // closing the window still asks
  // The port is free for the operator's next attempt.
  EXPECT_NO_THROW(Mcuload(device->port(), 38400, 0).disconnect());
}

// An image of 0 bytes and an erase of 0 pages are finished at once.
TEST(FlashWorker, ZeroTotalsAreFinishedAtOnce) {
  auto device = boot_loader(8 * 1024);  // 8 pages: nothing to erase when they are kept
  Window window;
  auto flash = connected(window, *device, Bytes{});

  flash->keep_settings(true);
  flash->erase_blocks();
  const Seen erase = window.next("erase");
  EXPECT_TRUE(erase.flag);
  EXPECT_EQ(erase.total, 0);
  EXPECT_EQ(erase.message, "Erasing finished.");
  flash->write();
  const Seen write = window.next("write");
  EXPECT_TRUE(write.flag);
  EXPECT_EQ(write.message, "Writing finished.");
  flash->verify();
  EXPECT_EQ(window.next("verify").message, "Verifying finished.");
  EXPECT_TRUE(window.next("verdict").flag);
  EXPECT_EQ(window.of("erase").size(), 1u);
  EXPECT_EQ(window.of("write").size(), 1u);
}

// Without a boot-loader link every command still ends in an event, and the
// worker takes the next one.
TEST(FlashWorker, CommandsWithoutALinkReportAndTheWorkerCarriesOn) {
  Window window;
  auto flash = FlashConnection::create(&window.handler, "/nonexistent/tarvex-port", Bytes(10, 1));
  const Seen failed = window.next("state");
  EXPECT_FALSE(failed.flag);
  EXPECT_EQ(failed.message.rfind("Could not connect to the bootloader: SerialException(", 0), 0u)
      << failed.message;
  EXPECT_FALSE(flash->connected);

  flash->erase_blocks();
  flash->write();
  flash->verify();
  for (int i = 0; i < 3; ++i) {
    const Seen error = window.next("state");
    EXPECT_FALSE(error.flag);
    EXPECT_EQ(error.message, "Error: logic_error('The boot-loader link is not open.',)");
  }
  flash->rewrite({0});
  EXPECT_EQ(window.next("repaired").message, "Repairing firmware errors finished.");
  flash->disconnect();
  EXPECT_EQ(window.next("state").message, "Connection closed.");
}

// The port vanishes in the middle of the write: an error, never a verdict.
TEST(FlashWorker, DeviceGoneDuringTheWriteIsAnError) {
  sim::FaultConfig faults;
  faults.silenceAfter = 4000;
  auto device = boot_loader(16 * 1024, faults);
  Window window;
  auto flash = connected(window, *device, random_image(8 * 1024));
  flash->erase_blocks();
  while (!window.next("erase").flag) {
  }
  flash->write();
  const Seen error = window.next("state", milliseconds(30000));
  EXPECT_FALSE(error.flag);
  EXPECT_EQ(error.message.rfind("Error: ", 0), 0u) << error.message;
  EXPECT_TRUE(window.of("verdict").empty());
}

}  // namespace

namespace {

// The window needs the chip's sizes to say what an image loses; a chip that
// will not tell them (read-protected) cannot be updated, and the link ends
// at once with its port let go.
TEST(FlashWorker, LinkTellsTheChipsSizesOrEndsWhenItHidesThem) {
  struct Case {
    const char* name;
    bool readProtected;
    bool connected;
    std::string message;
    std::optional<long long> flashSize, pageSize;
  };
  const Case cases[] = {
      {"sizes told", false, true, "Connection to boot-loader established.", 16 * 1024, 1024},
      {"read-protected", true, false,
       "Could not connect to the bootloader: FlashSizeUnknownException('The flash size is "
       "unknown: the chip refused to read it (it may be read-protected).',)",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = boot_loader(16 * 1024);
    if (c.readProtected) Mcuload(device->port(), 38400, 0).cmd_readout_protect();
    wxEvtHandler handler;
    int events = 0;
    bool connectedSeen = !c.connected;
    std::string message;
    std::optional<long long> flashSize, pageSize;
    EVT_FLASH_CONNECTION_STATE_EVENT(&handler, [&](FlashConnectionStateEvent& e) {
      ++events;
      connectedSeen = e.connected;
      message = e.message.value_or("");
      flashSize = e.flashSize;
      pageSize = e.pageSize;
    });
    auto flash = FlashConnection::create(&handler, device->port(), random_image(100));
    ASSERT_TRUE(testsupport::wait_until([&] {
      wxAppConsole::GetInstance()->ProcessPendingEvents();
      return events == 1;
    }));
    EXPECT_EQ(connectedSeen, c.connected);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(flashSize, c.flashSize);
    EXPECT_EQ(pageSize, c.pageSize);
    EXPECT_EQ(flash->connected, c.connected);
    if (!c.connected) {
      // Nobody holds the port any more.
      EXPECT_NO_THROW(platform::SerialPort(device->port(), platform::SerialSettings{}));
    }
    flash->detach_parent();
  }
}

// --- The station's options: erase lists and blocks of 0xFF left out ----------

FlashOptions station_options() {
  FlashOptions options;
  options.multiPageErase = true;
  options.skipErasedBlocks = true;
  return options;
}

std::unique_ptr<sim::SimDevice> boot_loader_with(const sim::BootloaderConfig& bootloader,
                                                 Bytes image = {}) {
  sim::SimConfig config;
  config.startMode = sim::Mode::Bootloader;
  config.bootloader = bootloader;
  config.image = std::move(image);
  auto device = std::make_unique<sim::SimDevice>(config);
  device->start();
  return device;
}

std::shared_ptr<FlashConnection> connected_with(Window& window, const sim::SimDevice& device,
                                                std::optional<Bytes> image, FlashOptions options) {
  auto flash = FlashConnection::create(&window.handler, device.port(), std::move(image), options);
  const Seen state = window.next("state");
  EXPECT_TRUE(state.flag) << state.message;
  return flash;
}

// The last event of a step, or a failed test.
Seen finished(Window& window, const std::string& kind) {
  Seen e;
  do {
    e = window.next(kind);
  } while (!e.flag && !e.kind.empty());
  return e;
}

// Every page to erase goes in as few commands as the boot loader takes: 255
// a command with ERASE, one list with EXTENDED_ERASE; an erase event after
// each command; the settings pages kept or erased as asked.
TEST(FlashWorkerErase, ListsAsLongAsTheEraseCommandTakes) {
  const struct Case {
    const char* name;
    std::uint16_t chip;
    std::uint32_t flashKiB;
    bool extended;
    bool keep;
    std::vector<long long> events;  // pages erased after each command
    unsigned commands;
  } cases[] = {
      {"ERASE, settings kept", 0x410, 16, false, true, {0, 8}, 1},
      {"ERASE, all pages", 0x410, 16, false, false, {0, 16}, 1},
      {"EXTENDED_ERASE, settings kept", 0x410, 16, true, true, {0, 8}, 1},
      {"EXTENDED_ERASE, all pages", 0x410, 16, true, false, {0, 16}, 1},
      {"ERASE, 256 pages: two commands", 0x432, 512, false, false, {0, 255, 256}, 2},
      {"ERASE, 248 pages with settings kept", 0x432, 512, false, true, {0, 248}, 1},
      {"EXTENDED_ERASE, 512 pages in one list", 0x432, 1024, true, false, {0, 512}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootloaderConfig config;
    config.chipId = c.chip;
    config.flashSize = c.flashKiB * 1024;
    config.extendedErase = c.extended;
    // An old program over the first pages shows which pages were erased.
    auto device = boot_loader_with(config, random_image(4096, 3));
    Window window;
    auto flash = connected_with(window, *device, random_image(2048), station_options());
    flash->keep_settings(c.keep);
    flash->erase_blocks();
    finished(window, "erase");
    std::vector<long long> done;
    for (const auto& e : window.of("erase")) {
      done.push_back(e.done);
      EXPECT_EQ(e.total, c.events.back());
    }
    EXPECT_EQ(done, c.events);
    EXPECT_EQ(window.of("erase").back().message, "Erasing finished.");
    EXPECT_EQ(device->bootloader().erase_commands(), c.commands);
    EXPECT_EQ(device->bootloader().erased_pages(), c.events.back());
    const Bytes contents = device->flash_contents();
    EXPECT_TRUE(std::all_of(contents.begin(), contents.begin() + 4096,
                            [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(device->settings_intact(), c.keep);
    flash->detach_parent();
  }
}

// A boot loader that refuses lists gets one page per command, said once for
// the unit; the erase then ends as it would have.
TEST(FlashWorkerErase, RefusedListFallsBackToOnePagePerCommandOnce) {
  sim::BootloaderConfig config;
  config.flashSize = 16 * 1024;
  config.eraseListLimit = 1;
  auto device = boot_loader_with(config);
  Window window;
  auto flash = connected_with(window, *device, random_image(2048), station_options());
  flash->keep_settings(true);

  testing::internal::CaptureStdout();
  flash->erase_blocks();
  finished(window, "erase");
  flash->erase_blocks();  // the unit's next try starts with single pages
  for (int n = 0; n <= 8; ++n) window.next("erase");
  const std::string out = testing::internal::GetCapturedStdout();

  std::vector<long long> done;
  for (const auto& e : window.of("erase")) done.push_back(e.done);
  EXPECT_EQ(done, (std::vector<long long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(window.of("erase").back().message, "Erasing finished.");
  const std::string line =
      "The boot loader refused to erase 8 pages in one command "
      "(NoAckDataException('NoACK for data.',)): erasing one page per command.";
  const auto first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("refused to erase", first + line.size()), std::string::npos) << out;
  // One refused list, then 8 + 8 single pages.
  EXPECT_EQ(device->bootloader().erase_commands(), 17u);
  EXPECT_EQ(device->bootloader().erased_pages(), 16u);
  EXPECT_TRUE(device->settings_intact());
  flash->detach_parent();
}

// Refused again page by page: the step fails as it always has, with the
// pages before the refused one erased and no "Erasing finished.".
TEST(FlashWorkerErase, PageRefusedAfterTheFallBackFailsTheErase) {
  sim::BootloaderConfig config;
  config.flashSize = 16 * 1024;
  config.refusedErasePages = {5};
  auto device = boot_loader_with(config);
  Window window;
  auto flash = connected_with(window, *device, random_image(2048), station_options());
  flash->erase_blocks();
  const Seen error = window.next("state");
  EXPECT_FALSE(error.flag);
  EXPECT_EQ(error.message, "Error: NoAckDataException('NoACK for data.',)");
  std::vector<long long> done;
  for (const auto& e : window.of("erase")) {
    done.push_back(e.done);
    EXPECT_FALSE(e.flag);
  }
  EXPECT_EQ(done, (std::vector<long long>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(device->bootloader().erased_pages(), 5u);
}

// An image whose second half is 0xFF: only the first half's blocks are sent,
// the progress still counts every byte, and the read-back proves the rest.
TEST(FlashWorkerWrite, BlocksOfFFInFreshlyErasedPagesAreNotSent) {
  sim::BootloaderConfig config;
  config.flashSize = 16 * 1024;
  auto device = boot_loader_with(config, random_image(16 * 1024 - 8 * 1024, 5));
  Window window;
  Bytes image = random_image(8 * 1024);
  std::fill(image.begin() + 4096, image.end(), 0xFF);
  image[4096 + 300] = 0x00;  // one block in the second half is not all 0xFF
  auto flash = connected_with(window, *device, image, station_options());
  flash->keep_settings(true);
  flash->erase_blocks();
  finished(window, "erase");
  flash->write();
  const Seen written = finished(window, "write");
  EXPECT_EQ(written.done, 8 * 1024);
  EXPECT_EQ(written.message, "Writing finished.");
  EXPECT_EQ(window.of("write").size(), 1u + 32);  // a report for every block, sent or not
  EXPECT_EQ(device->bootloader().write_commands(), 16u + 1);
  flash->verify();
  EXPECT_TRUE(window.next("verdict").flag);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), device->flash_contents().begin()));
  EXPECT_TRUE(device->settings_intact());
  flash->detach_parent();
}

TEST(FlashWorkerWrite, WithoutAFreshEraseEveryBlockIsSent) {
  sim::BootloaderConfig config;
  config.flashSize = 16 * 1024;
  auto device = boot_loader_with(config);
  Window window;
  const Bytes image(4096, 0xFF);
  auto flash = connected_with(window, *device, image, station_options());
  flash->erase_blocks();
  finished(window, "erase");
  flash->write();
  finished(window, "write");
  EXPECT_EQ(device->bootloader().write_commands(), 0u);
  // A second write has no erase of its own before it.
  flash->write();
  finished(window, "write");
  EXPECT_EQ(device->bootloader().write_commands(), 16u);
  flash->detach_parent();
}

TEST(FlashWorkerWrite, TheWindowsDefaultsSendEveryBlock) {
  sim::BootloaderConfig config;
  config.flashSize = 16 * 1024;
  auto device = boot_loader_with(config);
  Window window;
  auto flash = connected(window, *device, Bytes(4096, 0xFF));
  flash->erase_blocks();
  finished(window, "erase");
  EXPECT_EQ(window.of("erase").size(), 17u);  // one event per page
  flash->write();
  finished(window, "write");
  EXPECT_EQ(device->bootloader().write_commands(), 16u);
  flash->detach_parent();
}

// A block left out is proven only by the read-back: a page whose erase left
// a byte behind fails the verification, and its repair rewrites it.
TEST(FlashWorkerWrite, SkippedBlockThatIsNotErasedIsFoundAndRepaired) {
  sim::BootloaderConfig config;
  config.flashSize = 16 * 1024;
  config.weakErasePages = {3};
  auto device = boot_loader_with(config);
  Window window;
  Bytes image = random_image(8 * 1024);
  std::fill(image.begin() + 3 * 1024, image.begin() + 4 * 1024, 0xFF);
  auto flash = connected_with(window, *device, image, station_options());
  flash->keep_settings(true);
  flash->erase_blocks();
  finished(window, "erase");
  flash->write();
  finished(window, "write");
  EXPECT_EQ(device->bootloader().write_commands(), 32u - 4);
  flash->verify();
  const Seen failed = window.next("verdict");
  EXPECT_FALSE(failed.flag);
  ASSERT_TRUE(std::holds_alternative<std::vector<int>>(failed.rewrite));
  EXPECT_EQ(std::get<std::vector<int>>(failed.rewrite), std::vector<int>{3});
  flash->rewrite({3});
  window.next("repaired");
  flash->verify();
  EXPECT_TRUE(window.next("verdict").flag);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), device->flash_contents().begin()));
  flash->detach_parent();
}

// The update's decisions carried out on the worker as the window carries
// them out: each event of the worker goes to the sequence, each action back
// to the worker, on the test thread as on the main loop.
class SequenceRunner {
 public:
  SequenceRunner(UpdateSequence& seq, sim::SimDevice& device, Bytes image)
      : _seq(seq), _device(device), _image(std::move(image)) {
    EVT_FLASH_CONNECTION_STATE_EVENT(&_handler, [this](FlashConnectionStateEvent& e) {
      carry_out(_seq.flash_connection_state(e.connected, e.message.value_or(""), e.flashSize,
                                            e.pageSize, e.chipId));
    });
    EVT_FLASH_ERASE_BLOCKS_EVENT(
        &_handler, [this](FlashEraseBlocksEvent& e) { carry_out(_seq.erase_update(e.finished)); });
    EVT_FLASH_WRITE_BLOCKS_EVENT(
        &_handler, [this](FlashWriteBlocksEvent& e) { carry_out(_seq.write_update(e.finished)); });
    EVT_FLASH_VERIFY_FINISHED_EVENT(&_handler, [this](FlashVerifyFinishedEvent& e) {
      carry_out(_seq.verify_finished(e.message.value_or(""), e.ok.value_or(false), e.rewrite));
    });
    EVT_FLASH_REPAIR_FINISHED_EVENT(
        &_handler, [this](FlashRepairFinishedEvent&) { carry_out(_seq.repair_finished()); });
  }
  ~SequenceRunner() {
    if (_flash) _flash->detach_parent();
  }

  void carry_out(const UpdateActions& actions) {
    for (const auto& action : actions) {
      switch (action.kind) {
        case UpdateAction::Kind::Log:
        case UpdateAction::Kind::ConnectionLost:
          log.push_back(action.text);
          break;
        case UpdateAction::Kind::SetProgrammingMode:
        case UpdateAction::Kind::CloseDeviceLink:
          break;  // the test switches the device itself
        case UpdateAction::Kind::OpenBootloader:
          _flash = FlashConnection::create(&_handler, _device.port(), _image);
          break;
        case UpdateAction::Kind::KeepSettings:
          _flash->keep_settings(action.keep);
          break;
        case UpdateAction::Kind::Erase:
          _flash->erase_blocks();
          break;
        case UpdateAction::Kind::Write:
          _flash->write();
          break;
        case UpdateAction::Kind::Verify:
          _flash->verify();
          break;
        case UpdateAction::Kind::Repair:
          _flash->rewrite(action.pages);
          break;
        case UpdateAction::Kind::StartApplication:
          _flash->start_application();
          break;
        case UpdateAction::Kind::CloseBootloader:
          _flash->disconnect();
          break;
        case UpdateAction::Kind::Reconnect:
          reconnect = true;
          break;
      }
    }
  }

  // Handles the worker's events until the sequence has ended or waits for
  // the new firmware.
  bool run() {
    return testsupport::wait_until(
        [&] {
          wxAppConsole::GetInstance()->ProcessPendingEvents();
          return _seq.step() == UpdateStep::Ended ||
                 (reconnect && _seq.step() == UpdateStep::Reconnecting);
        },
        milliseconds(30000));
  }

  std::vector<std::string> log;
  bool reconnect = false;

 private:
  UpdateSequence& _seq;
  sim::SimDevice& _device;
  Bytes _image;
  wxEvtHandler _handler;
  std::shared_ptr<FlashConnection> _flash;
};

// A release that names its chips, on a unit of chip 0x410 running its old
// firmware: the chip is compared right after the boot loader answers, on the
// normal path and on a unit found in its boot loader. On another chip
// nothing is erased (the old firmware is read back whole); the normal path
// runs it again, the boot-loader unit stays in its boot loader.
TEST(FlashWorkerChip, ReleaseChipsAgainstTheBootLoadersChip) {
  using Chips = std::optional<std::vector<int>>;
  const struct {
    const char* name;
    bool recovery;
    Chips chips;
    bool refused;
  } cases[] = {
      {"normal path, chip matches", false, std::vector<int>{0x432, 0x410}, false},
      {"normal path, other chip", false, std::vector<int>{0x432}, true},
      {"normal path, no chip-ids", false, std::nullopt, false},
      {"boot loader, chip matches", true, std::vector<int>{0x410}, false},
      {"boot loader, other chip", true, std::vector<int>{0x432}, true},
      {"boot loader, no chip-ids", true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimConfig config;
    config.bootloader.chipId = 0x410;
    config.bootloader.flashSize = 16 * 1024;
    config.startMode = c.recovery ? sim::Mode::Bootloader : sim::Mode::Normal;
    config.image = sim::sample_firmware(3000, config.bootloader.sramSize, 3);
    sim::SimDevice device(config);
    const std::string port = device.start();
    const Bytes before = device.flash_contents();
    const Bytes image = sim::sample_firmware(5000, config.bootloader.sramSize, 9);

    int errors = 0;
    UpdateSequence seq(errors, true, image);
    seq.set_target({port, std::nullopt, c.chips});
    SequenceRunner runner(seq, device, image);
    if (c.recovery) {
      runner.carry_out(seq.bootloader_found());
    } else {
      runner.carry_out(seq.update_firmware());
      device.set_mode(sim::Mode::Bootloader);  // what the device link's switch does
      runner.carry_out(seq.programming_mode_entered("Switched to firmware flashing mode."));
    }
    ASSERT_TRUE(runner.run()) << "the update did not end";

    const Bytes after = device.flash_contents();
    if (c.refused) {
      const std::string line = "This firmware is for chips 0x432; the device on port " + port +
                               " has chip 0x410. Nothing was erased.";
      EXPECT_EQ(seq.outcome(), UpdateOutcome::Failed);
      EXPECT_EQ(seq.failure(), line);
      EXPECT_NE(std::find(runner.log.begin(), runner.log.end(), line), runner.log.end());
      EXPECT_FALSE(seq.flash_touched());
      EXPECT_EQ(after, before);
      const auto mode = c.recovery ? sim::Mode::Bootloader : sim::Mode::Normal;
      EXPECT_TRUE(testsupport::wait_until([&] { return device.mode() == mode; }));
    } else {
      EXPECT_TRUE(runner.reconnect);
      EXPECT_EQ(seq.outcome(), UpdateOutcome::Running) << seq.failure();
      EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
      EXPECT_TRUE(testsupport::wait_until([&] { return device.mode() == sim::Mode::Normal; }));
    }
  }
}

}  // namespace

namespace {

// A program that the boot loader starts in RAM and that never answers: an
// endless loop behind its vector table.
FlasherProgram silent_program() {
  const std::uint32_t load = 0x20000200;
  Bytes bytes{0x00, 0x10, 0x00, 0x20};
  const std::uint32_t entry = (load + 8) | 1;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(entry >> (8 * i)));
  bytes.insert(bytes.end(), {0xFE, 0xE7, 0xFE, 0xE7});  // b .
  return {bytes, load};
}

}  // namespace

// A RAM flasher that cannot be used leaves the unit to the boot loader:
// without a reset when it was never started, after one when it was started
// and did not answer. The image is written either way, and the worker tells
// why the boot loader wrote it.
TEST(FlashWorkerRamFlasher, FallsBackToTheBootLoaderAndSaysWhy) {
  struct Case {
    const char* name;
    FlasherProgramSource programs;
    int resets;
    const char* fallback;
    unsigned maxBaud = 0;  // of the chip's USART; 0: any
  };
  const FlasherProgramSource builtIn = [](std::uint16_t chip) -> std::optional<FlasherProgram> {
    const auto image = flasher::flasher_image(chip);
    if (!image) return std::nullopt;
    return FlasherProgram{{image->bytes.begin(), image->bytes.end()}, image->loadAddress};
  };
  const Case cases[] = {
      {"no program for the chip", [](std::uint16_t) { return std::optional<FlasherProgram>{}; }, 0,
       "no RAM flasher program is built for chip 0x410"},
      {"a program too big for the RAM",
       [](std::uint16_t) {
         return std::optional<FlasherProgram>(FlasherProgram{Bytes(32 * 1024, 0), 0x20000200});
       },
       0,
       "chip 0x410 has too little RAM for the RAM flasher (32768 bytes of program and 9216 bytes "
       "of room needed above the boot loader's own, in 20480 bytes)"},
      {"a program that never answers",
       [](std::uint16_t) { return std::optional<FlasherProgram>(silent_program()); }, 1,
       "the RAM flasher did not answer within 1 s of GO"},
      {"a line that carries no rate above the boot loader's", builtIn, 1,
       "no line rate was confirmed with the RAM flasher (tried 921600, 460800, 230400, 115200)",
       57600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SimConfig config;
    config.startMode = sim::Mode::Bootloader;
    config.bootloader.flashSize = 16 * 1024;
    config.bootloader.maxBaud = c.maxBaud;
    auto device = std::make_unique<sim::SimDevice>(config);
    device->start();
    Window window;
    const Bytes image = random_image(6000);
    FlashOptions options;
    options.ramFlasher = true;
    options.flasherPrograms = c.programs;
    std::atomic<int> resets{0};
    sim::SimDevice* const sim = device.get();
    options.resetPulse = [&resets, sim](const std::string&) {
      ++resets;
      sim->reset_to_bootloader();
    };
    auto flash = FlashConnection::create(&window.handler, device->port(), image, options);
    ASSERT_TRUE(window.next("state").flag);
    flash->erase_blocks();
    Seen erase;
    do {
      erase = window.next("erase");
    } while (!erase.flag && !testing::Test::HasFailure());
    flash->write();
    Seen write;
    do {
      write = window.next("write");
    } while (!write.flag && !testing::Test::HasFailure());
    flash->verify();
    const Seen verdict = window.next("verdict");
    EXPECT_TRUE(verdict.flag) << verdict.message;
    EXPECT_EQ(resets, c.resets);
    const auto choice = flash->flashThread->flasher_choice();
    EXPECT_FALSE(choice.used);
    EXPECT_EQ(choice.fallback, c.fallback);
    const Bytes flashed = device->flash_contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flashed.begin()));
    EXPECT_TRUE(window.of("state").size() == 1u) << "the link stayed up";
    flash->detach_parent();
  }
}

// A reset that does not bring the boot loader back (no reset line at all
// here) fails the erase with both reasons, before anything is erased.
TEST(FlashWorkerRamFlasher, AResetThatDoesNotBringTheBootLoaderBackFailsTheErase) {
  auto device = boot_loader(16 * 1024);
  const Bytes before = device->flash_contents();
  Window window;
  FlashOptions options;
  options.ramFlasher = true;
  options.flasherPrograms = [](std::uint16_t) {
    return std::optional<FlasherProgram>(silent_program());
  };
  options.resetPulse = [](const std::string&) {};
  auto flash =
      FlashConnection::create(&window.handler, device->port(), random_image(4000), options);
  ASSERT_TRUE(window.next("state").flag);
  flash->erase_blocks();
  const Seen failed = window.next("state", milliseconds(30000));
  EXPECT_FALSE(failed.flag);
  EXPECT_EQ(failed.message,
            "Error: RamFlasherException(\"The unit was reset into its boot loader because the "
            "RAM flasher did not answer within 1 s of GO, but the boot loader did not answer: "
            "Can't connect to MCU boot-loader.\",)");
  EXPECT_TRUE(window.of("erase").empty());
  EXPECT_EQ(device->flash_contents(), before);
  flash->detach_parent();
}
