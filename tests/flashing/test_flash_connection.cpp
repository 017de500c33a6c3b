// The flash worker against the simulated boot loader on real pseudo-terminals,
// with a plain event handler standing in for the window: the events of each
// step with their counts and texts, the pages it erases and the image it
// writes, its repair verdict, and that every failure reaches the window.
#include <gtest/gtest.h>
#include <wx/app.h>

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

#include "flashing/flash_connection.h"
#include "platform/serial_port.h"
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

}  // namespace
