#include "flashing/flash_connection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <utility>

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#endif

#include "flashing/crc32_mpeg2.h"
#include "flashing/image_fit.h"
#include "platform/console.h"
#include "platform/text_format.h"

namespace flashing {

wxDEFINE_EVENT(wxFLASH_CONNECTION_STATE_EVENT, FlashConnectionStateEvent);
wxDEFINE_EVENT(wxFLASH_ERASE_BLOCKS_EVENT, FlashEraseBlocksEvent);
wxDEFINE_EVENT(wxFLASH_WRITE_BLOCKS_EVENT, FlashWriteBlocksEvent);
wxDEFINE_EVENT(wxFLASH_VERIFY_BLOCKS_EVENT, FlashVerifyBlocksEvent);
wxDEFINE_EVENT(wxFLASH_REPAIR_BLOCKS_EVENT, FlashRepairBlocksEvent);
wxDEFINE_EVENT(wxFLASH_VERIFY_FINISHED_EVENT, FlashVerifyFinishedEvent);
wxDEFINE_EVENT(wxFLASH_REPAIR_FINISHED_EVENT, FlashRepairFinishedEvent);

FlashConnectionStateEvent::FlashConnectionStateEvent(bool connected,
                                                     std::optional<std::string> message)
    : wxEvent(0, wxFLASH_CONNECTION_STATE_EVENT),
      connected(connected),
      message(std::move(message)) {}

FlashEraseBlocksEvent::FlashEraseBlocksEvent(long long nErased, long long nTotal, bool finished,
                                             std::optional<std::string> message)
    : wxEvent(0, wxFLASH_ERASE_BLOCKS_EVENT),
      nErased(nErased),
      nTotal(nTotal),
      finished(finished),
      message(std::move(message)) {}

FlashWriteBlocksEvent::FlashWriteBlocksEvent(long long nWritten, long long nTotal, bool finished,
                                             std::optional<std::string> message)
    : wxEvent(0, wxFLASH_WRITE_BLOCKS_EVENT),
      nWritten(nWritten),
      nTotal(nTotal),
      finished(finished),
      message(std::move(message)) {}

FlashRepairBlocksEvent::FlashRepairBlocksEvent(long long nWritten, long long nTotal, bool finished,
                                               std::optional<std::string> message)
    : wxEvent(0, wxFLASH_REPAIR_BLOCKS_EVENT),
      nWritten(nWritten),
      nTotal(nTotal),
      finished(finished),
      message(std::move(message)) {}

FlashVerifyBlocksEvent::FlashVerifyBlocksEvent(long long nVerified, long long nTotal, bool finished,
                                               std::optional<std::string> message)
    : wxEvent(0, wxFLASH_VERIFY_BLOCKS_EVENT),
      nVerified(nVerified),
      nTotal(nTotal),
      finished(finished),
      message(std::move(message)) {}

FlashVerifyFinishedEvent::FlashVerifyFinishedEvent(std::optional<std::string> message,
                                                   std::optional<bool> ok, Rewrite rewrite)
    : wxEvent(0, wxFLASH_VERIFY_FINISHED_EVENT),
      message(std::move(message)),
      ok(ok),
      rewrite(std::move(rewrite)) {}

FlashRepairFinishedEvent::FlashRepairFinishedEvent(std::optional<std::string> message)
    : wxEvent(0, wxFLASH_REPAIR_FINISHED_EVENT), message(std::move(message)) {}

namespace {

// The class name alone, without namespaces, of the error's dynamic type.
std::string kind_name_of(const std::exception& error) {
  std::string name = typeid(error).name();
#if defined(__GNUG__)
  int status = 0;
  char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status == 0 && demangled) name = demangled;
  std::free(demangled);
#endif
  const auto colons = name.rfind("::");
  if (colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

// A progress message: the running text with its percentage, or the finished one.
std::string progress_message(const char* running, const char* done, long long n, long long total,
                             bool finished) {
  if (finished) return done;
  return running + progress_percent(n, total) + "...";
}

}  // namespace

std::string progress_percent(long long done, long long total) {
  // A total of 0 has nothing left to do: the callers report it as finished.
  if (total <= 0) return "100%";
  // std::round rounds halves away from zero: 12.5 prints as 13.
  const double share = std::round(100.0 * static_cast<double>(done) / static_cast<double>(total));
  char text[32];
  std::snprintf(text, sizeof text, "%.0f%%", share);
  return text;
}

std::string describe_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const MculoadException& e) {
    return e.description();
  } catch (const platform::SerialTimeoutError& e) {
    // The device link raises it without a text: Kind().
    const std::string text = e.what();
    return platform::error_description("SerialTimeoutError",
                                       text.empty() ? std::nullopt : std::optional(text));
  } catch (const std::exception& e) {
    return platform::error_description(kind_name_of(e), std::string(e.what()));
  } catch (...) {
    return platform::error_description("UnknownError", std::nullopt);
  }
}

// --- Commands ------------------------------------------------------------------

void FlashThreadConnectCommand::operator()(FlashThread& thread) {
  FlashConnection& connection = *thread.connection;
  if (!connect) {
    connection.connected = false;
    thread.flasher.reset();
    // Nothing to close when the link was never opened.
    if (thread.bl) thread.bl->disconnect();
    thread.publish_event(FlashConnectionStateEvent(false, "Connection closed."));
    return;
  }

  // Set before the boot loader is reached, so the window's close guard asks
  // while the attempt runs.
  connection.connected = true;
  std::string message = "Connection to boot-loader established.";
  FlashConnectionStateEvent established(true);
  std::exception_ptr error;
  try {
    thread.open_client();
    established.flashSize = thread.bl->get_flash_size();
    established.pageSize = thread.bl->get_flash_page_size();
    established.chipId = thread.bl->dev_id();
  } catch (...) {
    connection.connected = false;
    error = std::current_exception();
    message = "Could not connect to the bootloader: " + describe_error(error);
  }
  if (!connection.connected) {
    FlashConnectionStateEvent failed(false, message);
    failed.error = error;
    thread.publish_event(failed);
    return;
  }
  established.message = message;
  thread.publish_event(established);
}

namespace {

// Runs a step; any error ends it with "Error: " and its description, so the
// window always hears how the step ended.
//
// The port is let go at once: the window sends this worker nothing more
// after a failed step, and a port held open would lock the operator out of
// the device until the program ends. connected stays set, so closing the
// window still asks.
template <typename Step>
void reporting_errors(FlashThread& thread, Step step) {
  try {
    step();
  } catch (...) {
    const std::string description = describe_error(std::current_exception());
    platform::print_line(description);
    thread.flasher.reset();
    if (thread.bl) thread.bl->disconnect();
    FlashConnectionStateEvent failed(false, "Error: " + description);
    failed.error = std::current_exception();
    thread.publish_event(failed);
  }
}

FlashEraseBlocksEvent erase_event(long long erased, long long total) {
  const bool finished = erased >= total;
  return FlashEraseBlocksEvent(
      erased, total, finished,
      progress_message("Erasing ", "Erasing finished.", erased, total, finished));
}

// The client, or an error the window is told of.
Mcuload& client_of(FlashThread& thread) {
  if (!thread.bl) throw std::logic_error("The boot-loader link is not open.");
  return *thread.bl;
}

// The image to write, or an error the window is told of.
FlashThread::Bytes image_of(FlashThread& thread) {
  client_of(thread);
  auto image = thread.get_firmware();
  if (!image) throw std::logic_error("No firmware image.");
  return std::move(*image);
}

// Writes size bytes of image from offset (its address in flash less the
// flash start) through the flasher, in its largest writes; a block of 0xFF
// inside the span just erased is not sent. Reports as kind.
void write_through_flasher(FlashThread& thread, const FlashThread::Bytes& image,
                           std::uint32_t address, std::size_t size, long long erased, int kind) {
  RamFlasher& flasher = *thread.flasher;
  const std::size_t offset = address - FLASH_BASE_ADDRESS;
  const std::size_t block =
      std::clamp<std::size_t>(flasher.hello() ? flasher.hello()->maxWrite : 0, 2, 1024) & ~1u;
  const auto total = static_cast<long long>(size);
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(block, size - done);
    const std::uint8_t* first = image.data() + offset + done;
    const bool blank = std::all_of(first, first + n, [](std::uint8_t b) { return b == 0xFF; });
    if (!blank || static_cast<long long>(offset + done + n) > erased)
      flasher.write(static_cast<std::uint32_t>(address + done), first, n);
    done += n;
    thread.connection->flash_progress(kind, static_cast<long long>(done), total, done == size);
  }
}

// The pages of image whose CRC on the chip differs from the host's, and
// with read-back also those whose bytes differ; the verdict as the ROM
// path's. A good flash starts its firmware.
void verify_through_flasher(FlashThread& thread, const FlashThread::Bytes& image) {
  RamFlasher& flasher = *thread.flasher;
  const long long pageSize = thread.bl->get_flash_page_size();
  const auto imageSize = static_cast<long long>(image.size());
  const long long pageCount = (imageSize + pageSize - 1) / pageSize;
  const long long total = pageCount * pageSize * (thread.options.readBack ? 2 : 1);
  std::vector<int> pages;
  long long done = 0;
  constexpr long long CRC_PAGES = 64;
  for (long long first = 0; first < pageCount; first += CRC_PAGES) {
    const long long count = std::min(CRC_PAGES, pageCount - first);
    const auto crcs =
        flasher.page_crcs(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count));
    for (long long i = 0; i < count; ++i) {
      const long long begin = (first + i) * pageSize;
      // The rest of a page past the image was erased and holds 0xFF.
      FlashThread::Bytes page(static_cast<std::size_t>(pageSize), 0xFF);
      const long long end = std::min(begin + pageSize, imageSize);
      std::copy(image.begin() + begin, image.begin() + end, page.begin());
      if (crc32_mpeg2_words(page.data(), page.size()) != crcs[static_cast<std::size_t>(i)])
        pages.push_back(static_cast<int>(first + i));
    }
    done += count * pageSize;
    thread.connection->flash_progress(Mcuload::PROGRESS_VERIFY, done, total, done >= total);
  }
  if (thread.options.readBack) {
    const long long block = 1024;
    for (long long begin = 0; begin < imageSize; begin += block) {
      const long long n = std::min(block, imageSize - begin);
      const auto mem = flasher.read(static_cast<std::uint32_t>(FLASH_BASE_ADDRESS + begin),
                                    static_cast<std::size_t>(n));
      for (long long at = 0; at < n; ++at) {
        if (mem[static_cast<std::size_t>(at)] == image[static_cast<std::size_t>(begin + at)])
          continue;
        const int page = static_cast<int>((begin + at) / pageSize);
        if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
        at = (page + 1) * pageSize - begin - 1;  // on to the next page
      }
      done += n;
      thread.connection->flash_progress(Mcuload::PROGRESS_VERIFY, done, total,
                                        begin + n >= imageSize);
    }
    std::sort(pages.begin(), pages.end());
  }
  if (pages.empty()) {
    flasher.start(FLASH_BASE_ADDRESS);
    thread.flasher.reset();
    thread.publish_event(FlashVerifyFinishedEvent("Verification OK.", true, false));
    return;
  }
  thread.publish_event(FlashVerifyFinishedEvent("Verification ERROR.", false,
                                                rewrite_for_pages(pages, imageSize, pageSize)));
}

// Erases each listed page and writes it again from the image.
void repair_through_flasher(FlashThread& thread, const FlashThread::Bytes& image,
                            const std::vector<int>& pages) {
  const long long pageSize = thread.bl->get_flash_page_size();
  const auto imageSize = static_cast<long long>(image.size());
  long long done = 0;
  const long long total = static_cast<long long>(pages.size()) * pageSize;
  for (int page : pages) {
    const long long begin = page * pageSize;
    if (begin >= imageSize) continue;
    thread.flasher->erase_pages(static_cast<std::uint16_t>(page), 1);
    const long long n = std::min(pageSize, imageSize - begin);
    write_through_flasher(thread, image, static_cast<std::uint32_t>(FLASH_BASE_ADDRESS + begin),
                          static_cast<std::size_t>(n), begin + n, -1);
    done += pageSize;
    thread.connection->flash_progress(Mcuload::PROGRESS_UPDATE, done, total, done >= total);
  }
}

// Erases pages 0 to pages - 1 in lists as long as the boot loader takes,
// posting an erase event after each list. A refused list makes the worker
// fall back to one page per command, for the rest of its life (the unit):
// that list is erased again page by page, and a page refused then ends the
// step with its error.
void erase_in_lists(FlashThread& thread, Mcuload& client, int pages) {
  int erased = 0;
  while (erased < pages) {
    const std::size_t limit = thread.singlePageErase ? 1 : client.erase_list_limit();
    const int count = static_cast<int>(std::min<long long>(pages - erased, limit));
    std::vector<int> list(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) list[static_cast<std::size_t>(i)] = erased + i;
    try {
      client.erase_blocks(list);
    } catch (const NoAckException& e) {
      if (count == 1) throw;
      thread.singlePageErase = true;
      platform::print_line("The boot loader refused to erase " + std::to_string(count) +
                           " pages in one command (" + e.description() +
                           "): erasing one page per command.");
      continue;
    }
    erased += count;
    thread.publish_event(erase_event(erased, pages));
  }
}

}  // namespace

void FlashThreadEraseBlocksCommand::operator()(FlashThread& thread) {
  // Whatever happens below, nothing counts as freshly erased until the step
  // has erased every page.
  thread.erasedBytes = 0;
  reporting_errors(thread, [&] {
    if (!thread.bl && thread.lostAfterReset)
      throw RamFlasherException(*thread.lostAfterReset, RamFlasherException::Cause::NoBootloader);
    client_of(thread);
    pages = thread.get_erase_pages();
    thread.start_flasher();
    Mcuload& client = client_of(thread);
    thread.publish_event(erase_event(0, pages));
    if (thread.flasher) {
      // Queued by the flasher, which takes the writes while it erases.
      if (thread.keepSettings)
        thread.flasher->erase_pages(0, static_cast<std::uint16_t>(pages));
      else
        thread.flasher->erase_mass();
      thread.publish_event(erase_event(pages, pages));
    } else if (thread.options.multiPageErase) {
      erase_in_lists(thread, client, pages);
    } else {
      for (int page = 0; page < pages; ++page) {
        client.erase_blocks({page});
        thread.publish_event(erase_event(page + 1, pages));
      }
    }
    thread.erasedBytes = static_cast<long long>(pages) * client.get_flash_page_size();
  });
}

void FlashThreadWriteBlocksCommand::operator()(FlashThread& thread) {
  // Written from here on: a later write may not count on it being erased.
  const long long erased = std::exchange(thread.erasedBytes, 0);
  reporting_errors(thread, [&] {
    const auto image = image_of(thread);
    if (thread.flasher) {
      write_through_flasher(thread, image, FLASH_BASE_ADDRESS, image.size(), erased,
                            Mcuload::PROGRESS_WRITE);
    } else if (thread.options.skipErasedBlocks && erased > 0) {
      thread.bl->write_memory(
          FLASH_BASE_ADDRESS, image, true,
          Mcuload::ErasedSpan{FLASH_BASE_ADDRESS,
                              FLASH_BASE_ADDRESS + static_cast<std::uint64_t>(erased)});
    } else {
      thread.bl->write_memory(FLASH_BASE_ADDRESS, image);
    }
  });
}

void FlashThreadVerifyBlocksCommand::operator()(FlashThread& thread) {
  reporting_errors(thread, [&] {
    const auto image = image_of(thread);
    if (thread.flasher) {
      verify_through_flasher(thread, image);
      return;
    }
    const auto mem =
        thread.bl->read_memory(FLASH_BASE_ADDRESS, static_cast<long long>(image.size()));
    const bool ok = mem == image;
    Rewrite rewrite = false;
    std::string message = "Verification OK.";
    if (ok) {
      thread.bl->cmd_go(FLASH_BASE_ADDRESS);
    } else {
      message = "Verification ERROR.";
      rewrite = determine_rewrite(mem, thread);
    }
    thread.publish_event(FlashVerifyFinishedEvent(message, ok, std::move(rewrite)));
  });
}

void FlashThreadGoCommand::operator()(FlashThread& thread) {
  try {
    if (thread.flasher) {
      thread.flasher->start(FLASH_BASE_ADDRESS);
      thread.flasher.reset();
    } else {
      client_of(thread).cmd_go(FLASH_BASE_ADDRESS);
    }
  } catch (...) {
    // The closing that follows is reported either way; a unit whose program
    // did not start is found by its boot loader on the next connect.
    platform::print_line(describe_error(std::current_exception()));
  }
}

void FlashThreadRepairBlocksCommand::operator()(FlashThread& thread) {
  try {
    const auto image = image_of(thread);
    if (thread.flasher) {
      repair_through_flasher(thread, image, pages);
    } else {
      thread.bl->update_memory(FLASH_BASE_ADDRESS, image, pages);
    }
  } catch (...) {
    // The verification that follows judges the flash.
    platform::print_line(describe_error(std::current_exception()));
  }
  thread.publish_event(FlashRepairFinishedEvent("Repairing firmware errors finished."));
}

Rewrite determine_rewrite(const std::vector<std::uint8_t>& mem, FlashThread& flashThread) {
  const auto image = flashThread.get_firmware().value_or(FlashThread::Bytes{});
  const long long pageSize = flashThread.bl ? flashThread.bl->get_flash_page_size() : 0;
  std::vector<int> pages;
  if (pageSize > 0) {
    const auto imageSize = static_cast<long long>(image.size());
    const auto memSize = static_cast<long long>(mem.size());
    for (long long start = 0, page = 0; start < imageSize; start += pageSize, ++page) {
      const long long imageEnd = std::min(start + pageSize, imageSize);
      const long long memBegin = std::min(start, memSize);
      const long long memEnd = std::min(start + pageSize, memSize);
      const bool same =
          imageEnd - start == memEnd - memBegin &&
          std::equal(image.begin() + start, image.begin() + imageEnd, mem.begin() + memBegin);
      if (!same) pages.push_back(static_cast<int>(page));
    }
  }

  return rewrite_for_pages(pages, static_cast<long long>(image.size()), pageSize);
}

Rewrite rewrite_for_pages(const std::vector<int>& pages, long long imageSize, long long pageSize) {
  std::string line = "[";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) line += ", ";
    line += std::to_string(pages[i]);
  }
  line += "] " + std::to_string(pages.size());
  platform::print_line(line);

  if (pages.empty()) return false;
  const long long threshold = pageSize > 0 ? imageSize / pageSize / 3 : 0;
  if (static_cast<long long>(pages.size()) > threshold) return true;
  return pages;
}

// --- The worker -------------------------------------------------------------------

FlashThread::FlashThread(std::shared_ptr<FlashConnection> connection, FlashOptions options)
    : connection(std::move(connection)), options(options) {}

void FlashThread::start() {
  // Detached: it never keeps the process alive. The thread holds the worker,
  // and the worker its facade, until the loop ends.
  platform::start_detached(shared_from_this());
}

void FlashThread::run() {
  // The port names this worker's diagnostic lines where several run at once.
  if (connection) platform::set_line_source(connection->port);
  while (!_endEvent.is_set()) {
    auto item = _commandQ.take(std::chrono::seconds(1));
    if (!item || !*item) continue;
    runCommand(**item);
  }
  // Let go of the facade: the cycle between the two ends here.
  auto owner = std::move(connection);
}

void FlashThread::runCommand(FlashThreadCommands& command) {
  try {
    command(*this);
  } catch (...) {
    // The commands report their own failures; whatever still gets here is
    // printed, and the worker carries on.
    try {
      throw;
    } catch (const std::exception& e) {
      platform::print_line(e.what());
    } catch (...) {
      platform::print_line("unknown error");
    }
  }
}

void FlashThread::stop() {
  _endEvent.set();
  _commandQ.put(nullptr);  // wakes a waiting take
}

void FlashThread::set_firmware(std::optional<Bytes> image) {
  std::lock_guard lock(_firmwareLock);
  firmware = std::move(image);
}

std::optional<FlashThread::Bytes> FlashThread::get_firmware() const {
  if (!bl) {
    platform::print_line("no firmware");
    return std::nullopt;
  }
  std::lock_guard lock(_firmwareLock);
  if (!firmware) return std::nullopt;
  const long long capacity =
      image_space(bl->get_flash_size(), bl->get_flash_page_size(), keepSettings, SETTINGS_PAGES);
  if (static_cast<long long>(firmware->size()) <= capacity) return firmware;
  return Bytes(firmware->begin(), firmware->begin() + capacity);
}

int FlashThread::get_erase_pages() const {
  if (!bl || bl->get_flash_page_size() <= 0) return 0;
  auto pages = bl->get_flash_size() / bl->get_flash_page_size();
  if (keepSettings) pages -= SETTINGS_PAGES;
  return static_cast<int>(std::max(pages, 0LL));
}

FlasherChoice FlashThread::flasher_choice() const {
  std::lock_guard lock(_choiceLock);
  return _choice;
}

void FlashThread::open_client() {
  if (bl) bl->disconnect();
  bl.reset();
  auto client = std::make_unique<Mcuload>(connection->port, options.baudrate);
  // Without the sizes nothing can be erased or cut to fit: a chip that
  // refuses to tell them (read-protected) ends the connection here, and
  // destroying the client lets go of the port.
  client->get_flash_size();
  client->get_flash_page_size();
  std::weak_ptr<FlashConnection> weak = connection;
  client->register_progress_subscriber(
      [weak](int kind, long long done, long long total, bool finished) {
        if (auto owner = weak.lock()) owner->flash_progress(kind, done, total, finished);
      });
  bl = std::move(client);
}

void FlashThread::start_flasher() {
  if (!options.ramFlasher || flasherTried || !bl) return;
  flasherTried = true;
  auto start =
      start_ram_flasher(*bl, options.flasherPrograms, options.flasherBaud, options.flasherTiming);
  if (start.flasher) {
    try {
      start.flasher->setup(keepSettings);
    } catch (const RamFlasherException&) {
      start.choice = FlasherChoice{false, std::nullopt, "the RAM flasher refused its setup"};
      start.flasher.reset();
      start.resetNeeded = true;
    }
  }
  {
    std::lock_guard lock(_choiceLock);
    _choice = start.choice;
  }
  if (start.flasher) {
    platform::print_line("RAM flasher running at " + std::to_string(*start.choice.baud) + " baud.");
    flasher = std::move(start.flasher);
    return;
  }
  platform::print_line(flasher_fallback_line(start.choice.fallback.value_or("")));
  // Nothing is erased yet: the boot loader, reached again through the reset,
  // writes the unit as without the flasher.
  if (start.resetNeeded) {
    bl->disconnect();
    if (options.resetPulse) options.resetPulse(connection->port);
    try {
      open_client();
    } catch (const std::exception& e) {
      // Told by the step that needs the link next, in place of a bare
      // "not open".
      lostAfterReset = "The unit was reset into its boot loader because " +
                       start.choice.fallback.value_or("the RAM flasher could not be used") +
                       ", but the boot loader did not answer: " + e.what();
      throw RamFlasherException(*lostAfterReset, RamFlasherException::Cause::NoBootloader);
    }
  }
}

FlashThread::Bytes FlashThread::read_flash(std::uint32_t address, long long length) {
  // The settings are read just before the erase: the flasher, started a
  // step early, reads them at its own rate, and nothing is erased yet if it
  // cannot be used.
  start_flasher();
  if (flasher) return flasher->read(address, static_cast<std::size_t>(length));
  if (!bl) throw std::logic_error("The boot-loader link is not open.");
  return bl->read_memory(address, length);
}

void FlashThread::publish_event(const wxEvent& event) {
  if (connection) connection->publish_event(event);
}

void FlashThread::enqueue_command(std::unique_ptr<FlashThreadCommands> command) {
  if (command) _commandQ.put(std::move(command));
}

// --- The facade -------------------------------------------------------------------

FlashConnection::FlashConnection(wxEvtHandler* parent, std::string port)
    : port(std::move(port)), _parent(parent) {}

std::shared_ptr<FlashConnection> FlashConnection::create(
    wxEvtHandler* parent, std::string port, std::optional<std::vector<std::uint8_t>> firmware,
    FlashOptions options) {
  std::shared_ptr<FlashConnection> connection(new FlashConnection(parent, std::move(port)));
  connection->flashThread = std::make_shared<FlashThread>(connection, options);
  connection->set_firmware(std::move(firmware));
  connection->flashThread->start();
  connection->connected = false;
  connection->connect();
  return connection;
}

void FlashConnection::publish_event(const wxEvent& event) { _parent.post(event); }

void FlashConnection::detach_parent() { _parent.detach(); }

wxEvtHandler* FlashConnection::parent() const { return _parent.get(); }

void FlashConnection::connect() {
  flashThread->enqueue_command(std::make_unique<FlashThreadConnectCommand>(true));
}

void FlashConnection::disconnect() {
  flashThread->enqueue_command(std::make_unique<FlashThreadConnectCommand>(false));
}

void FlashConnection::erase_blocks(int) {
  flashThread->enqueue_command(std::make_unique<FlashThreadEraseBlocksCommand>());
}

void FlashConnection::write() {
  flashThread->enqueue_command(std::make_unique<FlashThreadWriteBlocksCommand>());
}

void FlashConnection::start_application() {
  flashThread->enqueue_command(std::make_unique<FlashThreadGoCommand>());
}

void FlashConnection::verify() {
  flashThread->enqueue_command(std::make_unique<FlashThreadVerifyBlocksCommand>());
}

void FlashConnection::rewrite(std::vector<int> pages) {
  flashThread->enqueue_command(std::make_unique<FlashThreadRepairBlocksCommand>(std::move(pages)));
}

void FlashConnection::set_firmware(std::optional<std::vector<std::uint8_t>> firmware) {
  flashThread->set_firmware(std::move(firmware));
}

void FlashConnection::keep_settings(bool keep) { flashThread->keep_settings(keep); }

void FlashConnection::flash_progress(int kind, long long done, long long total, bool finished) {
  // A total of 0 is finished before it starts.
  finished = finished || done >= total;
  switch (kind) {
    case Mcuload::PROGRESS_WRITE:
      publish_event(FlashWriteBlocksEvent(
          done, total, finished,
          progress_message("Writing ", "Writing finished.", done, total, finished)));
      break;
    case Mcuload::PROGRESS_VERIFY:
      publish_event(FlashVerifyBlocksEvent(
          done, total, finished,
          progress_message("Verifying ", "Verifying finished.", done, total, finished)));
      break;
    case Mcuload::PROGRESS_UPDATE:
      publish_event(
          FlashRepairBlocksEvent(done, total, finished,
                                 progress_message("Repairing errors ", "Repairing errors finished.",
                                                  done, total, finished)));
      break;
    default:
      break;
  }
}

}  // namespace flashing
