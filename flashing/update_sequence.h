// The decisions of one firmware update, from the switch to programming mode
// to the reconnection after success: what follows which worker event, when
// to repair, repeat or give up, and which lines the operator reads. No
// widgets, no threads: a front end feeds it the workers' events and carries
// out the actions it returns, in their order. The window and the production
// command both run their updates through it, so they log the same lines and
// decide the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace flashing {

inline const char* const UPDATE_WARNING_TEXT =
    "The process of updating your device can take several minutes. Please don't cancel this "
    "process. If you do, there will probably be no proper firmware in your device  and you can "
    "therefore not flash the firmware again and have to contact the manufacturer of the device.";
inline const char* const UPDATE_SUCCESS_TEXT =
    "The firmware was updated successfully. Please turn the device off and disconnect it from "
    "this computer.";
inline const char* const VERIFICATION_FAILED_TEXT =
    "There were errors while updating the firmware.";
inline const char* const GIVE_UP_TEXT =
    "The firmware of your device still has errors. Please contact the manufacturer of your "
    "device.";
// Said after the software version the unit reports after the update
// differs from the release's: the success line came before, at the
// verification, and must not stand.
inline const char* const NOT_THE_RELEASE_TEXT =
    "The update failed: the device does not run the release that was written. Tell the maker "
    "of the release.";
// Failed verifications after which the update gives up.
inline constexpr int MAX_VERIFICATION_ERRORS = 5;

// The flash worker's verdict after a failed verification: false (nothing to
// do), true (repeat the whole update) or the pages to rewrite. The same type
// as the worker's Rewrite, without its wx header.
using RepairVerdict = std::variant<bool, std::vector<int>>;

// One thing the front end does, in the order given.
struct UpdateAction {
  enum class Kind {
    Log,                 // log text
    SetProgrammingMode,  // ask the normal-mode link to switch the device over
    CloseDeviceLink,     // stop the normal-mode link and wait for it
    OpenBootloader,      // create the flash worker for the port
    KeepSettings,        // hand keep to the flash worker, before the erase
    Erase,               // queue the erase
    Write,               // queue the write
    Verify,              // queue the verification
    Repair,              // queue the rewrite of pages
    StartApplication,    // queue Go at the flash start: the old firmware runs again
    CloseBootloader,     // queue the closing of the boot-loader link
    ConnectionLost,      // the boot-loader link is down: back to idle, log text
    Reconnect,           // wait for the new firmware, then connect in normal mode
  };
  Kind kind;
  std::string text;        // Log, ConnectionLost
  std::vector<int> pages;  // Repair
  bool keep = false;       // KeepSettings

  bool operator==(const UpdateAction&) const = default;
};
using UpdateActions = std::vector<UpdateAction>;

enum class UpdateStep {
  Switching,          // programming mode asked for
  OpeningBootloader,  // flash worker connecting
  Erasing,
  Writing,
  Verifying,
  Repairing,
  Closing,       // the boot-loader link is being closed after the last verification
  Reconnecting,  // the new firmware is asked for its identity
  Stalled,       // a failed verification left nothing to do
  Ended,         // nothing more will happen
};

enum class UpdateOutcome {
  Running,
  Succeeded,  // verified and the device answered in normal mode again
  Failed,
};

// "device type 12" for one type, "device types 12, 13" for several: every
// line that names an image's types says it so.
std::string device_types_text(const std::vector<int>& types);
// A chip's product ID (the boot loader's Get ID) as the operator reads it: "0x410".
std::string chip_id_text(int chipId);

// Whether a signed image may go onto this device, decided before anything is
// sent: imageTypes are the device types the image was signed for (absent: any
// type), deviceType the type the device answered at its connection. Absent
// when it may; otherwise the operator's line, such as "This firmware is for
// device type 13; the device on port P is of type 12.".
std::optional<std::string> device_type_refusal(const std::optional<std::vector<int>>& imageTypes,
                                               std::optional<int> deviceType,
                                               const std::string& port);

// A device found in its boot loader cannot be asked for its type: the line to
// log when the image is for certain types only, absent when it is for any.
inline const char* const TYPE_UNCHECKED_TEXT =
    "The device type cannot be checked in the boot loader.";
std::optional<std::string> bootloader_type_note(const std::optional<std::vector<int>>& imageTypes);

// A unit that answers only in its boot loader, while the image is for
// certain types: absent when its type is stated (givenType, the production
// command's --device-type) or the image fits any type; otherwise the refusal
// "The device type of the unit on port P cannot be read in its boot loader;
// give --device-type N to update it.".
std::optional<std::string> bootloader_unit_refusal(
    const std::optional<std::vector<int>>& imageTypes, std::optional<int> givenType,
    const std::string& port);

// A stated type (--device-type N) against the image's types: absent when it
// is one of them or the image fits any type; otherwise the usage error.
std::optional<std::string> given_type_refusal(const std::optional<std::vector<int>>& imageTypes,
                                              int givenType);

// The chip the boot loader reported (its Get ID product ID) against the chips
// the image is built for (absent: any): absent when it may be written;
// otherwise "This firmware is for chips 0x432; the device on port P has chip
// 0x410. Nothing was erased.".
std::optional<std::string> chip_refusal(const std::optional<std::vector<int>>& imageChips,
                                        std::optional<int> chipId, const std::string& port);

// The identity read after the update against the types the update was for.
// A unit whose type is not one of them fails with line; one that answered
// without a type is only logged (line set, fails false): old firmware may
// not tell it, and the written image has been verified.
struct TypeAfterUpdate {
  bool fails = false;
  std::optional<std::string> line;  // absent: nothing to say
};
TypeAfterUpdate type_after_update(const std::optional<std::vector<int>>& types,
                                  std::optional<int> deviceType, const std::string& port);

// A release older than the firmware the unit runs: the software versions of
// both, as the release names it and as the unit reported it before the
// update.
struct Downgrade {
  int release = 0;
  int unit = 0;
};
// Absent when either version is unknown (a release that names none, a unit
// found in its boot loader) or the release is not older: an equal version
// is no downgrade.
std::optional<Downgrade> downgrade_of(std::optional<int> releaseVersion,
                                      std::optional<int> unitVersion);
// A production run refuses a downgrade before the unit is switched, unless
// it is allowed (--allow-downgrade): "This firmware is older than the one on
// the unit: software version N, the unit has M.".
std::optional<std::string> downgrade_refusal(std::optional<int> releaseVersion,
                                             std::optional<int> unitVersion, bool allowed);
// The line logged when an allowed downgrade goes ahead.
std::string downgrade_allowed_line(const Downgrade& downgrade);
// The window asks instead, with No as the default: "This firmware (software
// version N) is older than the one on the device (M). Install it anyway?".
std::string downgrade_question(const Downgrade& downgrade);

// The software version the unit reports after the update against the one
// the release names: absent when they agree or the release names none;
// otherwise the line the update fails with, "The unit reports software
// version M after the update; the release says N.". A unit that reports
// none fails as well: it proves nothing.
std::optional<std::string> software_version_after_update(std::optional<int> releaseVersion,
                                                         std::optional<int> reported);

// What the update's image is for, from its release (and, in production, the
// type the run states): the port names the device in the lines.
struct ImageTarget {
  std::string port;
  std::optional<std::vector<int>> deviceTypes;  // checked after the update
  std::optional<std::vector<int>> chipIds;      // checked in the boot loader
  // The release's software version: the unit must report it after the update.
  std::optional<int> softwareVersion = std::nullopt;
};

// The text of a step, as a test station shows it.
const char* step_name(UpdateStep step);

// What the operator does after the update stopped in step (erasing, writing
// or verifying), the flash no longer holding a whole program.
std::string stopped_line(UpdateStep step);

class UpdateSequence {
 public:
  // verificationErrors is the count of failed verifications the give-up
  // rule counts: the window passes its lifetime count, a production run
  // one per unit. It must outlive the sequence.
  // image is what will be written; it decides whether the update may start
  // on the chip that the boot loader reports.
  UpdateSequence(int& verificationErrors, bool keepSettings, std::vector<std::uint8_t> image = {});

  // What the image is for; set before the boot loader is reached. Without a
  // target any chip and any type after the update are taken.
  void set_target(ImageTarget target) { _target = std::move(target); }
  const ImageTarget& target() const { return _target; }

  // Update Firmware on a connected device.
  UpdateActions update_firmware();
  // The device switched to its boot loader (the device worker's message).
  UpdateActions programming_mode_entered(const std::string& message);
  // The device already sits in its boot loader (found by a probe): the
  // switch is skipped, the rest runs unchanged.
  UpdateActions bootloader_found();

  // The flash worker's events. With the link up, flashSize, pageSize and
  // chipId are the chip's: a chip the target does not name, or an image whose
  // cut part would lose program bytes, is refused there, before anything is
  // erased. On the normal path the old firmware is started again; a unit
  // found in its boot loader is left there.
  UpdateActions flash_connection_state(bool connected, const std::string& message,
                                       std::optional<long long> flashSize = std::nullopt,
                                       std::optional<long long> pageSize = std::nullopt,
                                       std::optional<int> chipId = std::nullopt);
  UpdateActions erase_update(bool finished);
  UpdateActions write_update(bool finished);
  UpdateActions verify_finished(const std::string& message, bool ok, const RepairVerdict& rewrite);
  UpdateActions repair_finished();

  // The normal-mode connection after success reported (message is the
  // device worker's line). The window handles that connection itself and
  // needs no actions; the outcome is set here.
  void reconnection_state(bool connected, const std::string& message);
  // The same with the device type and the software version the reconnected
  // device reported (absent: it told none), checked against the target: the
  // actions log type_after_update's line and software_version_after_update's,
  // and a unit of another type or another version fails with the first.
  UpdateActions reconnection_state(bool connected, const std::string& message,
                                   std::optional<int> deviceType,
                                   std::optional<int> softwareVersion = std::nullopt);

  UpdateStep step() const { return _step; }
  UpdateOutcome outcome() const { return _outcome; }
  // The line that ended a failed update, as the window logged it.
  const std::string& failure() const { return _failure; }
  // The step the update was in when it failed in the flash (erasing, writing
  // or verifying); absent for other failures and before any.
  std::optional<UpdateStep> failed_step() const { return _failedStep; }
  // Whether the erase was queued: from then on the flash no longer holds the
  // old firmware.
  bool flash_touched() const { return _flashTouched; }
  // Verifications and repairs of this sequence (not the lifetime count).
  int verifications() const { return _verifications; }
  int repairs() const { return _repairs; }

 private:
  UpdateActions open_bootloader();
  UpdateActions start_erase();
  UpdateActions start_verify();
  void fail(const std::string& line);

  int& _verificationErrors;
  bool _keepSettings;
  std::vector<std::uint8_t> _image;
  ImageTarget _target;
  bool _fromBootloader = false;  // found in its boot loader: no old firmware to start
  std::optional<UpdateStep> _failedStep;
  UpdateStep _step = UpdateStep::Switching;
  UpdateOutcome _outcome = UpdateOutcome::Running;
  std::string _failure;
  bool _flashTouched = false;
  bool _verified = false;
  int _verifications = 0;
  int _repairs = 0;
};

}  // namespace flashing
