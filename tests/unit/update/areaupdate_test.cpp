// The area update against a scripted hot-swap controller behind the BMC: the
// address it chooses, the platform checks, -nodownrev, the question, the chip
// erase, the phases and the exit that always comes; and the BIOS version read
// from an SMBIOS table in the board's physical memory.
#include "update/areaupdate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bmc.h"
#include "captured_run.h"
#include "core/errors.h"
#include "direct_hsc.h"
#include "flash.h"
#include "front/process_state.h"
#include "fw_controller.h"
#include "hex_fixture.h"
#include "image/hexfile.h"
#include "smbios_fixture.h"
#include "transport/fwxfer.h"
#include "transport/hwaccess.h"
#include "transport/ipmi.h"
#include "transport/shared_state.h"
#include "update/update_options.h"
#include "xfer_fakes.h"

namespace {

using fakes::Bytes;
using fakes::kNetFnFirmware;
using hexfix::HexBuilder;
using hexfix::TempFile;

// The controller's IPMB address; the image's Boot Block carries it at offset 39 and the scripted
// controller is registered under it, so the update reaches the controller from what the image
// names.
constexpr uint8_t kHsc = 0xC0;
// The Boot Block covers 0x0000..0x01FF of segment 0, and the Op Code covers 0x10000..0x100FF,
// which is offset 0x0000..0x00FF of segment 1 (address >> 16), printed as 0001:0000 -> 0001:00FF.
constexpr uint32_t kBootLast = 0x01FF;
constexpr uint32_t kOpStart = 0x10000, kOpLast = 0x100FF;

// Each byte depends on its own address, so a byte written at the wrong offset shows up as a
// mismatch: address 1 gives 1*13+5 = 18, and address 20 gives 265, kept as 9.
Bytes Pattern(uint32_t address, uint32_t count) {
  Bytes bytes(count);
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((address + i) * 13 + 5);
  return bytes;
}

// What an image (or the controller's installed firmware) holds.
struct Firmware {
  // The defaults describe the image the tests load; SetUp installs the same firmware with opMinor
  // 1.
  std::string platform = "TESTPLAT";
  std::string acronym = "HSC";
  uint16_t bootMajor = 1, bootMinor = 2, opMajor = 3, opMinor = 4;
  bool boot = true, op = true, chipErase = false;
};

// The platform name is padded with NULs to 16 bytes at offset 18, and the acronym goes at 34. The
// block also records its area's range (0..kBootLast at 44 and 48) and its version (major at 60,
// minor at 62).
Bytes BootBlockOf(const Firmware& f) {
  return hexfix::BootBlock()
      .Text(18, std::string(f.platform) + std::string(16 - f.platform.size(), '\0'))
      .Text(34, f.acronym)
      .U8(39, kHsc)
      .U8(40, 0xC2)
      .U32(44, 0)
      .U32(48, kBootLast)
      .U16(60, f.bootMajor)
      .U16(62, f.bootMinor)
      .Sealed();
}

// The Op Code block records its area's first and last address at 20 and 24 and its version at 40
// and 42.
Bytes OpBlockOf(const Firmware& f) {
  return hexfix::OpBlock().U32(20, kOpStart).U32(24, kOpLast).U16(40, f.opMajor).U16(42, f.opMinor).Sealed();
}

// The flash bytes of firmware `f`: the areas' patterns with their blocks.
Bytes FlashOf(const Firmware& f) {
  // The buffer ends at kOpLast; every byte outside the two areas keeps the erased value 0xFF, and
  // the checksum handler also reads past the end as 0xFF.
  Bytes flash(kOpLast + 1, 0xFF);
  if (f.boot) {
    const Bytes area = Pattern(0, kBootLast + 1), block = BootBlockOf(f);
    std::copy(area.begin(), area.end(), flash.begin());
    // The Boot Block's header lies 0x100 bytes into its area and overwrites the pattern there.
    std::copy(block.begin(), block.end(), flash.begin() + 0x100);
  }
  if (f.op) {
    const Bytes area = Pattern(kOpStart, kOpLast - kOpStart + 1), block = OpBlockOf(f);
    std::copy(area.begin(), area.end(), flash.begin() + kOpStart);
    // The Op Code's header starts the area itself.
    std::copy(block.begin(), block.end(), flash.begin() + kOpStart);
  }
  return flash;
}

std::string ImageText(const Firmware& f) {
  HexBuilder hex;
  // The ChipErase region map comes before the data records.
  if (f.chipErase) hex.Line("RegionMapBegin").Line("ChipErase").Line("RegionMapEnd");
  // The image's bytes come from FlashOf, so after a good upload the controller's flash equals
  // FlashOf(f) byte for byte.
  const Bytes flash = FlashOf(f);
  if (f.boot) hex.Data(0, Bytes(flash.begin(), flash.begin() + kBootLast + 1), 32);
  if (f.op) hex.Data(kOpStart, Bytes(flash.begin() + kOpStart, flash.end()), 32);
  return hex.End().Text();
}

class AreaUpdateTest : public testing::Test {
 protected:
  // Several tests call SetUp again after ResetProcessState to get a fresh board. The installation
  // is dropped first because it refers to the board that is about to be replaced.
  void SetUp() override {
    installed.reset();
    board = fakes::MakeBoard(R"({"kcs": {}})");
    installed = std::make_unique<sim::BoardInstallation>(*board);
    activeInterface = InterfaceKcs;
    enters = leaves = 0;
    hsc = static_cast<fakes::ScriptedController*>(&board->Bmc()->AddIpmbController(
        std::make_unique<fakes::ScriptedController>(board->Context(), kHsc)));
    Firmware installedFirmware;
    // With opMinor 1 the installed flash differs from the default image's (opMinor 4), so an
    // upload of the default image has bytes to change, while VerifyOnly loads an image that
    // matches exactly.
    installedFirmware.opMinor = 1;
    hsc->flash = FlashOf(installedFirmware);
    // The checksum of whatever the flash holds now.
    hsc->On(kNetFnFirmware, fakes::kChecksum, [this](const sim::IpmiCall& call) {
      // The request holds first and last as 16-bit little-endian offsets inside the selected
      // segment. For segment 1 with first 0x0000 and last 0x00FF, the handler sums
      // flash[0x10000..0x100FF] into a wrapping 16-bit total and answers two zero bytes followed
      // by the sum, high byte first.
      const uint32_t base = static_cast<uint32_t>(hsc->segment) << 16;
      const uint32_t first = call.data.at(0) | call.data.at(1) << 8, last = call.data.at(2) | call.data.at(3)
                                                                                                  << 8;
      uint16_t sum = 0;
      for (uint32_t at = base + first; at <= base + last; ++at)
        sum += at < hsc->flash.size() ? hsc->flash[at] : 0xFF;
      return sim::IpmiAnswer{0, {0, 0, static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)}};
    });
    // Counted as the controller's changes of mode (an exit is asked for more than once).
    hsc->On(kNetFnFirmware, fakes::kEnter, [this](const sim::IpmiCall&) {
      // Only a change from normal mode counts, so repeated enter requests do not raise the count.
      if (!hsc->InTransferMode()) ++enters;
      hsc->SetTransferMode(true);
      return sim::IpmiAnswer{};
    });
    hsc->On(kNetFnFirmware, fakes::kExit, [this](const sim::IpmiCall&) {
      // The update may ask for an exit more than once, but only a real change back to normal mode
      // is counted.
      if (hsc->InTransferMode()) ++leaves;
      hsc->SetTransferMode(false);
      return sim::IpmiAnswer{};
    });
    // The default run uploads both areas without a question. Each test changes only the options it
    // is about.
    args = UpdateOptions{};
    args.nonInteractive = true;
    args.upload = true;
    args.boot = args.op = true;
    args.primary = true;
  }

  void Load(const Firmware& f) {
    // CHexImage reads from a path, so the image text is written to a temporary file that must
    // outlive the image.
    file = std::make_unique<TempFile>(ImageText(f));
    image = std::make_unique<CHexImage>(file->c_str());
    ASSERT_TRUE(image->Init());
    image->Load();
    ASSERT_FALSE(ErrorPending());
  }

  CapturedRun Update() {
    // UpdateAreas takes args by reference, and some tests read back what it changed (args.op,
    // args.noExit).
    return RunCaptured([&] { UpdateAreas(*image, args); });
  }

  // Counts every request of `command` the controller has received since SetUp, including repeated
  // ones.
  size_t Sent(uint8_t command) const { return hsc->Calls(kNetFnFirmware, command).size(); }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  fakes::ScriptedController* hsc = nullptr;
  std::unique_ptr<TempFile> file;
  std::unique_ptr<CHexImage> image;
  UpdateOptions args;
  int enters = 0, leaves = 0;
};

TEST_F(AreaUpdateTest, UploadWritesBothAreasAndReadsThemBack) {
  Firmware newer;
  // opMinor 0x10 is printed as "10" (two hex digits), and the controller's running code reports 2
  // and 0x15 as "2.15". The installed flash blocks hold 1.02 and 3.01, so "2.15" in the output
  // cannot have come from them.
  newer.opMinor = 0x10;
  Load(newer);
  const CapturedRun run = Update();
  EXPECT_TRUE(run.errors.empty());
  // Both current versions are those of the running code, read before transfer mode.
  EXPECT_NE(run.err.find("Uploading Boot Block from 2.15 to 1.02\nUploading Op Code from 2.15 to 3.10\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("Uploaded Boot Block 0000:0000 -> 0000:01FF          \n"), std::string::npos);
  EXPECT_NE(run.out.find("Uploaded Op Code    0001:0000 -> 0001:00FF          \n"), std::string::npos);
  EXPECT_NE(run.err.find("Verified Boot Block 0000:0000 -> 0000:01FF          \n"), std::string::npos);
  EXPECT_NE(run.err.find("Verified Op Code    0001:0000 -> 0001:00FF          \n"), std::string::npos);
  // The new image is in place. The single enter and single leave show that the whole upload and
  // read-back ran in one transfer session.
  EXPECT_EQ(hsc->flash, FlashOf(newer));
  EXPECT_FALSE(hsc->InTransferMode());
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(leaves, 1);
}

TEST_F(AreaUpdateTest, VerifyOnlyAsksNothingButEntersAndLeaves) {
  Firmware same;
  // Identical to the installed firmware, so the verify passes without any write.
  same.opMinor = 1;
  Load(same);
  args.upload = false;
  args.verify = true;
  const CapturedRun run = Update();
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.err.find("Uploading Boot Block from"), std::string::npos);
  EXPECT_EQ(Sent(fakes::kWrite), 0u);
  EXPECT_EQ(enters, 1);
  EXPECT_EQ(leaves, 1);

  // A flash that differs fails the verify, and the controller still leaves transfer mode.
  hsc->flash[kOpStart + 0x80] ^= 1;
  const CapturedRun failed = Update();
  EXPECT_EQ(failed.errors, std::vector<int>{kErrVerifyMismatch});
  // The mismatch report is written to standard output, not standard error.
  EXPECT_NE(failed.out.find("At character 0\n"), std::string::npos);
  EXPECT_FALSE(hsc->InTransferMode());
}

TEST_F(AreaUpdateTest, ForeignPlatformIsRefusedBeforeAnyWrite) {
  Firmware foreign;
  foreign.platform = "OTHERPLT";
  Load(foreign);
  const CapturedRun run = Update();
  EXPECT_EQ(run.errors, std::vector<int>{kErrInvalidHexForPlatform});
  EXPECT_NE(run.err.find("Platform names don't match in the Boot Block.\nThe update cannot continue.\n"),
            std::string::npos);
  EXPECT_EQ(Sent(fakes::kWrite), 0u);
  // The exit runs even though the update stopped at the platform check.
  EXPECT_FALSE(hsc->InTransferMode()) << "the exit runs after a failure";
  // -nopc skips the check.
  ResetProcessState();
  SetUp();
  Load(foreign);
  args.noPc = true;
  EXPECT_TRUE(Update().errors.empty());
  // With the check skipped, the foreign image is written like any other.
  EXPECT_EQ(hsc->flash, FlashOf(foreign));
}

TEST_F(AreaUpdateTest, NoDownRevComparesMajorsAndMinorsApart) {
  // The controller runs 2.15 (both current versions).
  const struct {
    const char* what;
    uint16_t major, minor;
    bool refused;
  } cases[] = {
      {"same version", 2, 0x15, false},
      {"higher major, lower minor", 3, 0x10, true},
      {"lower major", 1, 0x20, true},
      {"higher minor", 2, 0x16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from fresh process state and a fresh board, so errors and counts from the
    // previous case do not carry over.
    ResetProcessState();
    SetUp();
    Firmware f;
    f.bootMajor = f.opMajor = c.major;
    f.bootMinor = f.opMinor = c.minor;
    Load(f);
    args.noDownRev = true;
    const CapturedRun run = Update();
    if (c.refused) {
      EXPECT_EQ(run.errors, std::vector<int>{kErrDownRev});
      EXPECT_NE(run.err.find(" -nodownrev option selected, cannot update to lower version\n"
                             "The update cannot continue.\n"),
                std::string::npos);
      EXPECT_EQ(Sent(fakes::kWrite), 0u);
    } else {
      EXPECT_TRUE(run.errors.empty());
    }
  }
}

TEST_F(AreaUpdateTest, ConfirmationQuestion) {
  const struct {
    const char* key;
    const char* echo;
    bool writes;
  } cases[] = {{"y", " y\n", true}, {"n", " n\n", false}, {"\x1b", "\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.echo);
    ResetProcessState();
    SetUp();
    Firmware f;
    // An erase would come after the answer, so a refusal must also keep "Erasing the flash." out
    // of the output.
    f.chipErase = true;  // never reached after N: no erase message either
    Load(f);
    args.nonInteractive = false;
    // The first key, "x", is not an answer; the question waits for the next key, and the echo
    // shows only that second one.
    board->SetKeys({"x", c.key});
    const CapturedRun run = Update();
    EXPECT_NE(run.err.find(std::string("Do you want to continue to upload? [Y,N]") + c.echo),
              std::string::npos);
    // Writes happen only after "y".
    EXPECT_EQ(Sent(fakes::kWrite) != 0, c.writes);
    if (!c.writes) {
      EXPECT_EQ(run.errors, std::vector<int>{kErrUploadAborted});
      EXPECT_EQ(run.err.find("Erasing the flash."), std::string::npos);
    }
    EXPECT_FALSE(hsc->InTransferMode());
  }
}

// The checksums around the erase are answered also in post-verify mode, where
// the writes are not: without them the wiped Op Code would never be rewritten.
TEST_F(AreaUpdateTest, ChipEraseForcesBothAreasWhenTheChecksumChanges) {
  // Run once with writes answered and once in post-verify mode, where writes are not answered but
  // the checksums around the erase still are.
  for (const bool postVerify : {false, true}) {
    SCOPED_TRACE(postVerify ? "post-verify" : "answered writes");
    ResetProcessState();
    SetUp();
    Firmware f;
    f.chipErase = true;
    Load(f);
    args.op = false;  // only the Boot Block asked for
    args.postVerify = postVerify;
    // The erase byte wipes the whole flash.
    int writesSeen = 0;
    // The handler replaces the controller's default write behaviour for this run only, because
    // SetUp builds a new controller each time.
    hsc->On(kNetFnFirmware, fakes::kWrite, [&](const sim::IpmiCall& call) {
      if (writesSeen++ == 0) {
        // The first write must be the erase request itself; everything after it is data.
        EXPECT_EQ(call.data, (Bytes{0x00, 0x00, 0xFF}));
        hsc->flash.assign(hsc->flash.size(), 0xFF);
        return sim::IpmiAnswer{};
      }
      // A data write carries its offset within the selected segment as two little-endian bytes,
      // followed by the payload. For segment 1 with offset 0x0020, the bytes land at 0x10020.
      const size_t at = static_cast<size_t>(hsc->segment) << 16 | call.data.at(0) | call.data.at(1) << 8;
      std::copy(call.data.begin() + 2, call.data.end(), hsc->flash.begin() + static_cast<std::ptrdiff_t>(at));
      return sim::IpmiAnswer{};
    });
    const CapturedRun run = Update();
    EXPECT_TRUE(run.errors.empty());
    EXPECT_NE(run.err.find("Erasing the flash.\n"), std::string::npos);
    // Only the two checksums' difference says so.
    EXPECT_NE(run.out.find("Updating Boot Block and Op Code.\n"), std::string::npos);
    // The update turns the Op Code option on in the caller's args.
    EXPECT_TRUE(args.op);
    EXPECT_EQ(hsc->flash, FlashOf(f));
  }
}

TEST_F(AreaUpdateTest, ChipEraseWithoutBothAreasIsRefused) {
  Firmware f;
  f.chipErase = true;
  // With only the Boot Block in the image, a ChipErase would leave the Op Code erased with nothing
  // to rewrite it, and the update refuses before any write.
  f.op = false;
  Load(f);
  const CapturedRun run = Update();
  EXPECT_EQ(run.errors, std::vector<int>{kErrChipEraseCommand});
  EXPECT_NE(run.err.find("Invalid ChipErase command.\n"), std::string::npos);
  EXPECT_EQ(Sent(fakes::kWrite), 0u);
}

TEST_F(AreaUpdateTest, NoControllerAddressIsError4AndNothingIsSent) {
  Firmware f;
  // Without a Boot Block the image carries no controller address, so not a single request reaches
  // the controller.
  f.boot = false;
  Load(f);
  const CapturedRun run = Update();
  EXPECT_EQ(run.errors, std::vector<int>{kErrControllerNotFound});
  EXPECT_EQ(hsc->RequestCount(), 0u);
}

TEST_F(AreaUpdateTest, PhasesAndTheExit) {
  Firmware f;
  Load(f);
  // -noverify: nothing read back.
  args.noVerify = true;
  CapturedRun run = Update();
  EXPECT_TRUE(run.errors.empty());
  EXPECT_EQ(run.err.find("Verified"), std::string::npos);

  // -noexit: the controller stays in transfer mode.
  ResetProcessState();
  SetUp();
  Load(f);
  args.noExit = true;
  run = Update();
  EXPECT_TRUE(run.errors.empty());
  // The controller is left in transfer mode and no exit is counted.
  EXPECT_TRUE(hsc->InTransferMode());
  EXPECT_EQ(leaves, 0);

  // -restartboot: out and in again after the Boot Block.
  ResetProcessState();
  SetUp();
  Load(f);
  args.restartBoot = true;
  run = Update();
  EXPECT_TRUE(run.errors.empty());
  // Each area runs in its own session: exit after the Boot Block, then enter again for the Op
  // Code.
  EXPECT_EQ(enters, 2);
  EXPECT_EQ(leaves, 2);
}

TEST_F(AreaUpdateTest, PostVerifyChangesPhaseOnceAndSkipsTheChecks) {
  // The Boot Block lies in segment 0, the segment the controller has selected.
  Firmware f;
  // In post-verify mode a foreign platform name does not stop the update.
  f.platform = "OTHERPLT";  // not checked in this mode
  Load(f);
  args.op = false;
  args.postVerify = true;
  const CapturedRun run = Update();
  EXPECT_TRUE(run.errors.empty());
  EXPECT_NE(run.err.find("Change from programming phase to verification phase\n"), std::string::npos);
  // The update sets noExit itself, yet one leave is counted. The phase change takes the controller
  // out of programming exactly once.
  EXPECT_TRUE(args.noExit);
  EXPECT_EQ(leaves, 1);
  // No checksum request is sent; the checks that need them are skipped in this mode.
  EXPECT_EQ(Sent(fakes::kChecksum), 0u);
  EXPECT_NE(run.err.find("Verified Boot Block 0000:0000 -> 0000:01FF"), std::string::npos);
  // Only the Boot Block was selected, so only its range is compared with the image.
  const Bytes image = FlashOf(f);
  EXPECT_EQ(Bytes(hsc->flash.begin(), hsc->flash.begin() + kBootLast + 1),
            Bytes(image.begin(), image.begin() + kBootLast + 1));
}

TEST_F(AreaUpdateTest, AVscControllerLeavesThroughTheExtendedExit) {
  for (const char* acronym : {"HSC", "VSC"}) {
    SCOPED_TRACE(acronym);
    ResetProcessState();
    // SetUp already drops the installation; dropping it here first does not change the order of
    // teardown.
    installed.reset();
    SetUp();
    Firmware f;
    f.acronym = acronym;
    Load(f);
    const CapturedRun run = Update();
    EXPECT_TRUE(run.errors.empty());
    const auto exits = hsc->Calls(kNetFnFirmware, fakes::kExit);
    ASSERT_FALSE(exits.empty());
    // The last exit request carries the single data byte 0x01 for a VSC image and no data for an
    // HSC image.
    EXPECT_EQ(exits.back().data, std::string(acronym) == "VSC" ? Bytes{0x01} : Bytes{});
    EXPECT_EQ(hsc->flash, FlashOf(f));
  }
}

// A controller without a segment register (it answers 0xC1 to every
// selection) addresses its flash by offset alone: segment 0 is written, and a
// range reaching beyond it is refused before any of its writes, which would
// land in segment 0.
TEST_F(AreaUpdateTest, WithoutASegmentRegisterOnlySegmentZeroIsWritten) {
  const struct {
    const char* what;
    bool boot, op;
    std::vector<int> errors;
  } cases[] = {
      {"Boot Block in segment 0", true, false, {}},
      {"Op Code in segment 1", false, true, {kErrSetSegmentFailure}},
      {"both", true, true, {kErrSetSegmentFailure}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetProcessState();
    SetUp();
    // Every segment selection is answered with the invalid-command completion code, so the
    // controller reads as one without a segment register.
    hsc->On(kNetFnFirmware, fakes::kSetSegment, [](const sim::IpmiCall&) {
      return sim::IpmiAnswer{sim::kCcInvalidCommand, {}};
    });
    // Taken after SetUp, so it is the installed firmware, the reference for every byte the update
    // must not touch.
    const Bytes before = hsc->flash;
    Firmware f;
    Load(f);
    args.boot = c.boot;
    args.op = c.op;
    const CapturedRun run = Update();
    EXPECT_EQ(run.errors, c.errors);
    const Bytes image = FlashOf(f);
    // The Boot Block, when selected, is the image's; nothing else changed.
    const auto bootEnd = static_cast<std::ptrdiff_t>(kBootLast + 1);
    // When the Boot Block is selected it must equal the image's; otherwise it must be unchanged.
    EXPECT_EQ(Bytes(hsc->flash.begin(), hsc->flash.begin() + bootEnd),
              Bytes((c.boot ? image : before).begin(), (c.boot ? image : before).begin() + bootEnd));
    // Everything after the Boot Block, including the Op Code in segment 1, keeps its installed
    // bytes in every case.
    EXPECT_EQ(Bytes(hsc->flash.begin() + bootEnd, hsc->flash.end()),
              Bytes(before.begin() + bootEnd, before.end()));
    if (c.op) {
      // The Op Code's failure is reported, and it is never claimed as uploaded.
      EXPECT_NE(run.out.find("Upload failed."), std::string::npos);
      EXPECT_EQ(run.out.find("Uploaded Op Code"), std::string::npos);
    }
    EXPECT_FALSE(hsc->InTransferMode());
  }
}

// SMBIOS tables placed in the board's physical memory.
class BiosVersionTest : public testing::Test {
 protected:
  std::string Read(const std::string& memoryJson) {
    // The memory array is spliced into the board description.
    const std::string json = R"({"kcs": {}, "memory": )" + memoryJson + "}";
    // The old installation is dropped before the board it refers to is replaced.
    installed.reset();
    board = fakes::MakeBoard(json.c_str());
    installed = std::make_unique<sim::BoardInstallation>(*board);
    // An empty string is returned when no version is found.
    return ReadBiosVersion();
  }

  // Turns bytes into a quoted uppercase hex string for the board JSON, for example {0x5F, 0x53}
  // into "\"5F53\"".
  static std::string Hex(const Bytes& bytes) {
    std::string text = "\"";
    char hex[3];
    for (const uint8_t b : bytes) {
      std::snprintf(hex, sizeof hex, "%02X", b);
      text += hex;
    }
    return text + "\"";
  }

  // A 0x1F-byte SMBIOS 2.x entry point: the "_SM_" anchor, the table's length as 16-bit
  // little-endian at 0x16, and its 32-bit address at 0x18. All other bytes stay zero.
  static Bytes EntryPoint2(uint32_t table, uint16_t length) {
    Bytes e(0x1F, 0);
    std::copy_n("_SM_", 4, e.begin());
    e[0x16] = static_cast<uint8_t>(length);
    e[0x17] = static_cast<uint8_t>(length >> 8);
    for (int i = 0; i < 4; ++i) e[0x18 + i] = static_cast<uint8_t>(table >> (8 * i));
    return e;
  }
  // A 0x18-byte SMBIOS 3.x entry point: the "_SM3_" anchor, a 32-bit table size at 0x0C and a
  // 64-bit table address at 0x10.
  static Bytes EntryPoint3(uint64_t table, uint32_t length) {
    Bytes e(0x18, 0);
    std::copy_n("_SM3_", 5, e.begin());
    for (int i = 0; i < 4; ++i) e[0x0C + i] = static_cast<uint8_t>(length >> (8 * i));
    for (int i = 0; i < 8; ++i) e[0x10 + i] = static_cast<uint8_t>(table >> (8 * i));
    return e;
  }
  // A system structure, then BIOS Information whose version is string 2.
  static Bytes Table() {
    Bytes t = {1, 8, 0, 0, 1, 2, 3, 4};
    // A structure's strings follow its formatted part, and two NULs end the set.
    for (const char c : std::string("Maker\0\0", 7)) t.push_back(static_cast<uint8_t>(c));
    const Bytes bios = {0, 0x18, 1, 0, 1, 2, 0, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    t.insert(t.end(), bios.begin(), bios.end());
    // "Vendor" is string 1 and the version is string 2. The explicit length of 30 keeps the
    // embedded NULs, which a plain C string would cut off.
    for (const char c : std::string("Vendor\0S5000.86B.10.00.0054\0\0", 30))
      t.push_back(static_cast<uint8_t>(c));
    // The end-of-table structure (SMBIOS type 127) closes the walk.
    const Bytes end = {127, 4, 2, 0, 0, 0};
    t.insert(t.end(), end.begin(), end.end());
    return t;
  }
  // Builds two memory regions: the entry point at entryAt and the table at tableAt.
  static std::string Memory(uint64_t entryAt, const Bytes& entry, uint64_t tableAt, const Bytes& table) {
    return "[{\"address\": " + std::to_string(entryAt) + ", \"bytes\": " + Hex(entry) +
           "}, {\"address\": " + std::to_string(tableAt) + ", \"bytes\": " + Hex(table) + "}]";
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
};

TEST_F(BiosVersionTest, FoundThroughEitherEntryPoint) {
  const Bytes table = Table();
  const uint16_t length = static_cast<uint16_t>(table.size());
  // The 2.x entry point sits in the legacy area below 1 MiB. The 3.x one points at a table above 1
  // MiB through its 64-bit address.
  EXPECT_EQ(Read(Memory(0xF0010, EntryPoint2(0x000E0000, length), 0xE0000, table)), "S5000.86B.10.00.0054");
  EXPECT_EQ(Read(Memory(0xFFFE0, EntryPoint3(0x7FFF0000, length), 0x7FFF0000, table)),
            "S5000.86B.10.00.0054");
  // No memory at all gives an empty version.
  EXPECT_EQ(Read("[]"), "");
}

TEST_F(BiosVersionTest, ReadsNothingOutsideWhatItWasGiven) {
  const Bytes table = Table();
  const uint16_t length = static_cast<uint16_t>(table.size());
  // The table's declared length ends inside the version string: never looked up past it.
  EXPECT_EQ(Read(Memory(0xF0000, EntryPoint2(0x000E0000, length - 12), 0xE0000, table)), "");
  // An entry point that would run past 1 MiB is not one.
  Bytes cut = EntryPoint2(0x000E0000, length);
  cut.resize(16);
  // At 0xFFFF0 a full 0x1F-byte entry point would end at 0x10000F, past 1 MiB, so the anchor there
  // is not taken as an entry point.
  EXPECT_EQ(Read(Memory(0xFFFF0, cut, 0xE0000, table)), "");
  // A table above 1 MiB that the platform cannot read.
  EXPECT_EQ(Read(Memory(0xF0000, EntryPoint2(0x20000000, length), 0xE0000, table)), "");
}

TEST_F(BiosVersionTest, MalformedStructuresEndTheWalk) {
  const struct {
    const char* what;
    Bytes table;
    std::string expected;
  } cases[] = {
      {"formatted length below 4", {1, 3, 0, 0, 0, 0, 0, 0x18, 1, 0, 1, 1, 'V', 0, 0, 0}, ""},
      {"BIOS Information too short for its version byte", {0, 5, 0, 0, 1, 'A', 0, 0}, ""},
      {"version string 0", {0, 6, 0, 0, 1, 0, 'A', 0, 0}, ""},
      {"version string beyond the set", {0, 6, 0, 0, 1, 3, 'A', 0, 'B', 0, 0}, ""},
      {"long version cut to 63", {}, std::string(63, 'v')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes table = c.table;
    // The long-version case is built here: a BIOS Information header of length 6 whose version is
    // string 1, followed by 80 'v' characters and the double NUL. The result is 63 of them.
    if (table.empty()) {
      table = {0, 6, 0, 0, 1, 1};
      table.insert(table.end(), 80, 'v');
      table.insert(table.end(), {0, 0});
    }
    EXPECT_EQ(
        Read(Memory(0xF0000, EntryPoint2(0xE0000, static_cast<uint16_t>(table.size())), 0xE0000, table)),
        c.expected);
  }
}

}  // namespace

namespace {

// The platform checks a BMC image goes through, against the virtual board's
// BMC with flash: the PIA header it holds, the BIOS it runs with (layout 2)
// and the Product ID it reports (layout 3).
class BmcPlatformTest : public testing::Test {
 protected:
  // PIA area start and last address, written into its header by each BmcImage.
  static constexpr uint32_t kPiaStart = 0x40000, kPiaLast = 0x400FF;

  // An image of the Boot Block and a PIA of `layout`, whose platform ID and group are given.
  static std::string BmcImage(uint8_t layout, uint16_t platformId, uint16_t group, bool withPia = true) {
    // Platform ID at 36 and group at 38. Layout 1 keeps the area's range at 40 and 44, while the
    // other layouts keep it at 56 and 60.
    hexfix::BlockBytes pia = hexfix::PiaBlock(layout).U16(36, platformId).U16(38, group);
    if (layout == 1) {
      pia.U32(40, kPiaStart).U32(44, kPiaLast);
    } else {
      pia.U32(56, kPiaStart).U32(60, kPiaLast);
    }
    HexBuilder hex;
    // The BMC's Boot Block, with its last address 0x3FF, at 0x100.
    hex.Data(0x100, hexfix::BootBlock().U32(48, 0x3FF).Sealed());
    // withPia false gives an image (or an installed flash) with no PIA header at all.
    if (withPia) hex.Data(kPiaStart, pia.Sealed());
    return hex.End().Text();
  }

  struct Case {
    const char* what;
    std::string installed;  // the BMC's flash
    std::string image;
    std::string memory = "[]";
    std::vector<int> errors;
    // The empty default always matches in find, so a case without a message checks only its error
    // codes.
    const char* message = "";
  };

  CapturedRun Run(const Case& c, bool noPc = false, bool noDownRev = false) {
    ResetProcessState();
    installed.reset();
    // The BMC reports Product ID 0x1234, the value the layout-3 cases compare against.
    const std::string json = R"({"kcs": {}, "bmc": {"deviceId": {"productId": "0x1234"},
        "firmware": {"lastSegment": 7}}, "memory": )" +
                             c.memory + "}";
    board = fakes::MakeBoard(json.c_str());
    std::string why;
    // The BMC's flash starts out holding the case's installed image.
    EXPECT_TRUE(board->Bmc()->Firmware()->Flash().LoadHexText(c.installed, why)) << why;
    installed = std::make_unique<sim::BoardInstallation>(*board);
    activeInterface = InterfaceKcs;
    file = std::make_unique<TempFile>(c.image);
    image = std::make_unique<CHexImage>(file->c_str());
    EXPECT_TRUE(image->Init());
    image->Load();
    EXPECT_FALSE(ErrorPending());
    UpdateOptions args;
    // The PIA is selected so that its platform checks run.
    args.nonInteractive = args.upload = args.pia = args.primary = true;
    args.noPc = noPc;
    args.noDownRev = noDownRev;
    return RunCaptured([&] { UpdateAreas(*image, args); });
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  std::unique_ptr<TempFile> file;
  std::unique_ptr<CHexImage> image;
};

TEST_F(BmcPlatformTest, EachCheckRefusesAForeignImage) {
  const char* kGroups = "Platform group IDs don't match in the PIA.\nThe update cannot continue.\n";
  const char* kIds = "Platform IDs don't match in the Boot Block.\nThe update cannot continue.\n";
  // The layout-2 and layout-3 refusal uses this wording, which differs from the group and ID
  // messages.
  const char* kNames = "Platform names don't match.\nThe update can not continue.\n";
  const Case cases[] = {
      {"layout 1 of the same platform", BmcImage(1, 0x1234, 1), BmcImage(1, 0x1234, 1), "[]", {}},
      {"another platform group", BmcImage(1, 0x1234, 1), BmcImage(1, 0x1234, 2), "[]", {7}, kGroups},
      {"another platform ID", BmcImage(1, 0x1234, 1), BmcImage(1, 0x4321, 1), "[]", {7}, kIds},
      // Nothing in the BMC to compare with: the image cannot be shown to fit.
      {"no PIA header in the BMC", BmcImage(1, 0x1234, 1, false), BmcImage(1, 0x1234, 1), "[]", {7}, kGroups},
      {"layout 2, the BIOS names the platform",
       BmcImage(2, 0x1234, 1),
       BmcImage(2, 0x1234, 1),
       SmbiosMemory("R01.BIOSID01.X64"),
       {}},
      {"layout 2, another BIOS",
       BmcImage(2, 0x1234, 1),
       BmcImage(2, 0x1234, 1),
       SmbiosMemory("R01.OTHER.X64"),
       {7},
       kNames},
      {"layout 2 without SMBIOS", BmcImage(2, 0x1234, 1), BmcImage(2, 0x1234, 1), "[]", {7}, kNames},
      {"layout 3, the Product ID matches", BmcImage(3, 0x1234, 1), BmcImage(3, 0x1234, 1), "[]", {}},
      {"layout 3, another Product ID", BmcImage(3, 0x1234, 1), BmcImage(3, 0x5678, 1), "[]", {7}, kNames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CapturedRun run = Run(c);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_NE(run.err.find(c.message), std::string::npos);
    // Whether refused or not, the BMC ends outside transfer mode.
    EXPECT_FALSE(board->Bmc()->Firmware()->InTransferMode());
  }
}

TEST_F(BmcPlatformTest, WithoutAPiaHeaderItsVersionStaysUnknown) {
  const Case missing{"no PIA header", BmcImage(1, 0x1234, 1, false), BmcImage(1, 0x1234, 1), "[]", {}, ""};
  // -nopc skips the comparison, and the upload names no current version.
  CapturedRun run = Run(missing, true);
  EXPECT_TRUE(run.errors.empty());
  EXPECT_NE(run.err.find("Uploading PIA from UNKNOWN to 5.06\n"), std::string::npos);
  // -nodownrev has nothing to compare with.
  run = Run(missing, true, true);
  EXPECT_EQ(run.errors, std::vector<int>{kErrUnknownPiaHeader});
}

}  // namespace

namespace {

// Post-verify updates against the virtual board's own flash controllers: the
// BMC on KCS, a controller behind it and a hot-swap controller on the SMBus.
// Only the writes go unanswered; every write and every read-back lands where
// the image puts its bytes, whatever segment the controller had selected.
class PostVerifyTest : public testing::Test {
 protected:
  // Boot Block 0x0000..0x0FFF; the BMC's PIA lies in segment 3, the last segment each board here
  // declares.
  static constexpr uint32_t kBootLast = 0x0FFF;
  static constexpr uint32_t kPiaStart = 0x30000, kPiaLast = 0x300FF;

  struct Target {
    const char* what;
    const char* board;
    uint8_t address;
    bool direct;
  };

  // The salt separates installed bytes (0x11) from update bytes (0x77): at address 0 they are 0x11
  // and 0x77, so any byte left unwritten shows up.
  static Bytes Pattern(uint32_t first, uint32_t last, uint8_t salt) {
    Bytes bytes(last - first + 1);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((first + i) * 31 + salt);
    return bytes;
  }

  // Firmware for `address` whose Op Code runs from opStart to opLast (the BMC's
  // with a PIA), every byte drawn from `salt`.
  static std::string ImageText(uint8_t address, uint32_t opStart, uint32_t opLast, uint8_t salt) {
    // Only the BMC image gets the "BMC" acronym and a PIA area.
    const bool bmc = address == kBmcAddress;
    Bytes boot = Pattern(0, kBootLast, salt), op = Pattern(opStart, opLast, salt);
    const Bytes bootBlock =
        hexfix::BootBlock().Text(34, bmc ? "BMC" : "HSC").U8(39, address).U32(48, kBootLast).Sealed();
    // The salt is also the Op Code's minor version, so the installed and update versions differ.
    const Bytes opBlock = hexfix::OpBlock().U32(20, opStart).U32(24, opLast).U16(42, salt).Sealed();
    // The headers overwrite the start of their areas' patterns: the Boot Block's at 0x100 and the
    // Op Code's at its first byte.
    std::copy(bootBlock.begin(), bootBlock.end(), boot.begin() + 0x100);
    std::copy(opBlock.begin(), opBlock.end(), op.begin());
    HexBuilder hex;
    hex.Data(0, boot, 32).Data(opStart, op, 32);
    if (bmc) {
      Bytes pia = Pattern(kPiaStart, kPiaLast, salt);
      const Bytes piaBlock = hexfix::PiaBlock(1).U32(40, kPiaStart).U32(44, kPiaLast).Sealed();
      std::copy(piaBlock.begin(), piaBlock.end(), pia.begin());
      hex.Data(kPiaStart, pia, 32);
    }
    return hex.End().Text();
  }

  // Returns the flash controller of the target's kind: SMBus device, the BMC, or an IPMB
  // controller behind the BMC.
  sim::FirmwareTransfer& Controller(const Target& t) {
    if (t.direct) return board->SmbusDeviceAs<sim::DirectHsc>(t.address)->Firmware();
    if (t.address == kBmcAddress) return *board->Bmc()->Firmware();
    return *board->IpmbController(t.address)->Firmware();
  }

  // The board of `t` with the firmware of salt 0x11 installed, and the update
  // of salt 0x77 loaded.
  void Prepare(const Target& t, uint32_t opStart, uint32_t opLast) {
    ResetProcessState();
    installed.reset();
    board = fakes::MakeBoard(t.board);
    std::string why;
    // Install the old firmware before the installation is created.
    ASSERT_TRUE(Controller(t).Flash().LoadHexText(ImageText(t.address, opStart, opLast, 0x11), why)) << why;
    installed = std::make_unique<sim::BoardInstallation>(*board);
    if (t.direct) {
      // The direct path needs SMBus base 0; then IPMI goes to the direct transport, with the HSC
      // sync pending and the transfer layer in HSC mode.
      ASSERT_EQ(ReadSmbusBase(), 0);
      activeInterface = InterfaceNone;
      CIpmi::Instance().SelectTransport(IpmiTransport::kDirectHsc);
      CIpmi::Instance().SetHscSyncPending();
      CFwXfer::Instance().SetHscMode();
    } else {
      activeInterface = InterfaceKcs;
    }
    // The update's expected bytes, loaded from the same text that is written to the image file.
    reference = std::make_unique<sim::FlashStore>();
    ASSERT_TRUE(reference->LoadHexText(ImageText(t.address, opStart, opLast, 0x77), why)) << why;
    file = std::make_unique<TempFile>(ImageText(t.address, opStart, opLast, 0x77));
    image = std::make_unique<CHexImage>(file->c_str());
    ASSERT_TRUE(image->Init());
    image->Load();
    ASSERT_FALSE(ErrorPending());
  }

  Bytes Flash(const Target& t, uint32_t first, uint32_t last) {
    // Reads the controller's flash directly, independent of any segment the controller selected.
    return Controller(t).Flash().Read(first, last - first + 1);
  }

  std::unique_ptr<sim::VirtualBoard> board;
  std::unique_ptr<sim::BoardInstallation> installed;
  std::unique_ptr<TempFile> file;
  std::unique_ptr<CHexImage> image;
  std::unique_ptr<sim::FlashStore> reference;  // the update's bytes
};

TEST_F(PostVerifyTest, WritesAndReadsBackWhereTheImagePutsItsBytes) {
  const Target targets[] = {
      {"BMC", R"({"kcs": {}, "bmc": {"firmware": {"lastSegment": 3}}})", kBmcAddress, false},
      {"controller behind the BMC",
       R"({"kcs": {}, "bmc": {"ipmb": [{"type": "controller", "address": "0xC0",
           "deviceId": {"auxRevision": []}, "firmware": {"lastSegment": 3}}]}})",
       0xC0, false},
      {"hot-swap controller on the SMBus",
       R"({"smbus": {"devices": [{"type": "hsc", "address": "0xC0", "deviceId": {"auxRevision": []},
           "firmware": {"lastSegment": 3}}]}})",
       0xC0, true},
  };
  const struct {
    const char* what;
    uint32_t first, last;
  } opCodes[] = {{"in segment 1", 0x10000, 0x100FF}, {"across a 64 KiB boundary", 0xF800, 0x107FF}};
  for (const Target& t : targets) {
    for (const auto& op : opCodes) {
      // The BMC also restores its defaults: its PIA is then read without the platform check first.
      const std::vector<bool> setDefs =
          t.address == kBmcAddress ? std::vector<bool>{false, true} : std::vector<bool>{false};
      for (const bool setDef : setDefs) {
        SCOPED_TRACE(std::string(t.what) + ", Op Code " + op.what + (setDef ? ", -setdef" : ""));
        Prepare(t, op.first, op.last);
        const Bytes bootBefore = Flash(t, 0, kBootLast);
        UpdateOptions args;
        // The Boot Block is not selected, so it must keep its installed bytes.
        args.nonInteractive = args.upload = args.op = args.primary = args.postVerify = true;
        args.pia = t.address == kBmcAddress;
        args.dirHsc = t.direct;
        args.setDef = setDef;
        const CapturedRun run = RunCaptured([&] { UpdateAreas(*image, args); });
        EXPECT_EQ(run.errors, std::vector<int>{});
        EXPECT_NE(run.err.find("Change from programming phase to verification phase\n"), std::string::npos);
        // Every Op Code byte equals the update's, whichever segment each one lies in.
        EXPECT_EQ(Flash(t, op.first, op.last), reference->Read(op.first, op.last - op.first + 1));
        EXPECT_EQ(Flash(t, 0, kBootLast), bootBefore) << "the Boot Block was not selected";
        if (args.pia) {
          EXPECT_EQ(Flash(t, kPiaStart, kPiaLast), reference->Read(kPiaStart, kPiaLast - kPiaStart + 1));
        }
        // The controller is back out of transfer mode after the post-verify run.
        EXPECT_FALSE(Controller(t).InTransferMode());
      }
    }
  }
}

}  // namespace
