/*
 * Checks how serial port names are found from a folder of symbolic links, using a temporary folder
 * tree in place of the real one. The fixture builds the tree before each test and deletes it
 * afterwards, and the tests fill it with links, files and folders. The listing is tested as a
 * whole first, then the link reading and the path clean-up, which are called directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "devicelink/comm.h"

namespace fs = std::filesystem;
using devicelink::normalize_abs_path;
using devicelink::ports_linked_from;
using devicelink::readlink_abs;

namespace {

// A temporary stand-in for /dev: <root>/serial/by-id holds the links.
class PortDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tarvex-ports-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    byId = root / "serial" / "by-id";
    fs::create_directories(byId);
  }
  void TearDown() override { fs::remove_all(root); }

  std::vector<std::string> sorted_ports() {
    auto ports = ports_linked_from(byId.string());
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(ports.begin(), ports.end());
    return ports;
  }

  fs::path root;
  fs::path byId;
};

TEST_F(PortDiscovery, LinksBecomeAbsoluteDevicePaths) {
  fs::create_symlink("../../ttyACM0", byId / "usb-Maker_Tarvex_0001-if00");
  fs::create_symlink("/dev/../dev/ttyUSB7", byId / "usb-FTDI_abc-if00-port0");
  // Empty and "." segments drop out and two ".." climb from by-id to root, leaving root/ttyUSB1.
  fs::create_symlink(".././/./../ttyUSB1", byId / "usb-FTDI_def-if00-port0");

  EXPECT_EQ(sorted_ports(), (std::vector<std::string>{
                                "/dev/../dev/ttyUSB7",  // absolute targets stay as stored
                                (root / "ttyACM0").string(),
                                (root / "ttyUSB1").string(),
                            }));
}

TEST_F(PortDiscovery, TwoLinksToOneDeviceGiveTheNameTwice) {
  fs::create_symlink("../../ttyUSB0", byId / "usb-a");
  fs::create_symlink("../../ttyUSB0", byId / "usb-b");
  const auto expected = (root / "ttyUSB0").string();
  // One entry per link, with duplicates kept.
  EXPECT_EQ(sorted_ports(), (std::vector<std::string>{expected, expected}));
}

TEST_F(PortDiscovery, SkipsHiddenEntriesFilesAndFolders) {
  fs::create_symlink("../../ttyUSB0", byId / ".hidden-link");
  std::ofstream(byId / "plain-file") << "x";
  fs::create_directory(byId / "folder");
  fs::create_symlink("../../ttyUSB3", byId / "usb-kept");
  // A link to a missing device is still a port name: the device may be absent
  // at this instant, the list only reflects the links.
  fs::create_symlink("../../ttyGONE", byId / "usb-dangling");
  EXPECT_EQ(sorted_ports(),
            (std::vector<std::string>{(root / "ttyGONE").string(), (root / "ttyUSB3").string()}));
}

TEST_F(PortDiscovery, MissingFolderGivesEmptyList) {
  // A missing folder is not an error.
  EXPECT_TRUE(ports_linked_from((root / "no-such-folder").string()).empty());
}

TEST_F(PortDiscovery, ReadingAVanishedOrNonLinkEntryFails) {
  // A link unplugged between the listing and the reading makes readlink fail;
  // the listing skips such entries.
  EXPECT_THROW(readlink_abs((byId / "vanished").string()), std::system_error);
  std::ofstream(byId / "plain") << "x";
  EXPECT_THROW(readlink_abs((byId / "plain").string()), std::system_error);
}

TEST(PathNormalisation, ByTextAlone) {
  EXPECT_EQ(normalize_abs_path("/dev/serial/by-id/../../ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(normalize_abs_path("//dev///./ttyS0/"), "/dev/ttyS0");
  // A ".." at the root has nowhere to climb and is dropped.
  EXPECT_EQ(normalize_abs_path("/../../x"), "/x");
  EXPECT_EQ(normalize_abs_path("/"), "/");
  // Relative paths start from the current folder; "a/.." cancels out, leaving "rel/b".
  EXPECT_EQ(normalize_abs_path("rel/./a/../b"),
            normalize_abs_path(fs::current_path().string()) + "/rel/b");
}

}  // namespace
