#include "front/tolvanex.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/stop.h"
#include "core/text.h"
#include "front/args.h"
#include "front/banner.h"
#include "front/prompts.h"
#include "front/usage.h"
#include "image/devinfo.h"
#include "image/hexfile.h"
#include "image/imageload.h"
#include "platform/platform.h"
#include "transport/fwxfer.h"
#include "transport/hwaccess.h"
#include "transport/i2cdev.h"
#include "transport/ipmi.h"
#include "transport/settings.h"
#include "transport/shared_state.h"
#include "update/areaupdate.h"
#include "update/inventory.h"
#include "update/miniupdate.h"
#include "update/moxiupdate.h"
#include "update/segupdate.h"

namespace {

constexpr uint8_t kPrimaryHscAddress = 0xC0;
constexpr uint8_t kSecondaryHscAddress = 0xC2;
constexpr uint8_t kLcpAddress = 0x22;
constexpr int16_t kHscRetryPauseMs = 2;
constexpr int16_t kHscPollDelayUs = 10;

constexpr const char* kFileNamePrompt = "Enter a filename to use: ";
constexpr const char* kDefaultErrorLog = "Errorlog.txt";
constexpr const char* kHostConfigNotRestored =
    "tolvanex: the SMBus host configuration (register 40h of PCI 0:31.3) could not be put back\n";

bool NoError() { return !ErrorPending(); }

bool IsDirHscWord(std::string_view word) {
  return EqualsIgnoringCase(word, "-dirhsc") || EqualsIgnoringCase(word, "/dirhsc");
}

bool AnySelectedAreaPresent(const CArgs& args, const CHexImage& image) {
  return (args.boot && image.bootPresent) || (args.op && image.opPresent) || (args.pia && image.piaPresent) ||
         (args.efs && image.efsPresent);
}

// What the area and segment updates act on, from the options record.
UpdateOptions UpdateOptionsOf(const CArgs& args) {
  return {.address = args.address,
          .upload = args.upload,
          .verify = args.verify,
          .boot = args.boot,
          .op = args.op,
          .pia = args.pia,
          .efs = args.efs,
          .primary = args.primary,
          .dirHsc = args.dirHsc,
          .noDegrade = args.noDegrade,
          .noDownRev = args.noDownRev,
          .noExit = args.noExit,
          .noPc = args.noPc,
          .noVerify = args.noVerify,
          .nonInteractive = args.nonInteractive,
          .postVerify = args.postVerify,
          .restartBoot = args.restartBoot,
          .setDef = args.setDef};
}

// The update or verify of the selected areas, shared by both procedures.
void AreaStep(CArgs& args, CHexImage& image) {
  if (AnySelectedAreaPresent(args, image) && (args.upload || args.verify)) {
    UpdateOptions options = UpdateOptionsOf(args);
    // The last point at which a stop is taken: once begun, the update runs to its end.
    if (StopPoint()) return;
    UpdateAreas(image, options);
    if (ErrorPending()) RECORD_ERROR(args.verify ? kErrVerifyFailure : kErrUpdateFailure);
  } else if (!AnySelectedAreaPresent(args, image)) {
    RECORD_ERROR(args.upload ? kErrNoAreasToUpdate : kErrNoAreasToVerify);
  }
}

bool HscBootLocked(const CHexImage& image) {
  return image.bootInfo.primaryAddress == kPrimaryHscAddress && image.bootInfo.acronym != "VSC";
}

// Asks for the name of an image file. The error log is written over at the end
// of the run, so when the typed name is the log's file the image is kept and
// the log refused, as when both are named on the command line.
void AskImageName(CArgs& args, std::string& slot, const char* prompt) {
  EnterFileName(slot, true, prompt);
  if (NoError() && NamesInputFile(args, args.errLogFile)) {
    args.errLogFile.clear();
    RECORD_ERROR(kErrInvalidArgument);
  }
}

// Mini BMC mode: a mini BMC answers on SMBus and the run is not redirected to
// another transport.
void RunMiniBmc(CArgs& args) {
  if (args.verify || args.boot || args.op || args.pia || args.efs || args.primary || args.secondary ||
      args.noDownRev || args.postVerify || args.noVerify || args.noDegrade || args.write16 || args.noExit ||
      args.bySegment || args.restartBoot || args.delay != 0 || !args.devInfoFile.empty()) {
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  if (args.help) {
    ShowMiniUsage(stdout);
    return;
  }
  if (args.inventory) {
    InventoryMiniBmc(args.address);
    return;
  }
  if (args.nonInteractive) {
    args.fileNamesValid = CheckMiniFileNames(args.hexFile, args.fwHexFile);
    if (NoError() && args.upload && args.fileNamesValid) {
      UpdateMiniBmc(args.address, args.hexFile, args.fwHexFile, args.noPc);
    } else {
      RECORD_ERROR(kErrInvalidParameters);
    }
    return;
  }
  if (args.hexFile.empty()) {
    AskImageName(args, args.hexFile, "Enter boot block hex file name: ");
    if (ErrorPending()) {
      RECORD_ERROR(kErrInvalidParameters);
      return;
    }
  }
  if (args.fwHexFile.empty()) {
    AskImageName(args, args.fwHexFile, "Enter runtime firmware hex file name: ");
    if (ErrorPending()) {
      RECORD_ERROR(kErrInvalidParameters);
      return;
    }
  }
  args.fileNamesValid = CheckMiniFileNames(args.hexFile, args.fwHexFile);
  if (ErrorPending()) {
    RECORD_ERROR(kErrInvalidParameters);
    return;
  }
  UpdateMiniBmc(args.address, args.hexFile, args.fwHexFile, args.noPc);
}

// -useKVH3 or -dirhsc: sets up the transport the run asked for.
void PrepareInterface(CArgs& args) {
  if (args.useKvh3) {
    if (PciBiosPresent() != 0) {
      RECORD_ERROR(kErrPciBiosUnavailable);
    } else {
      const int base = ReadSmbusBase();
      EnableSmbusHost();
      // Without a base every transfer would land on ports 0-7.
      if (base != 0 || smbusBasePort == 0) {
        RECORD_ERROR(kErrSmbusDetection);
      } else {
        CIpmi::Instance().SelectTransport(IpmiTransport::kKvh3);
      }
    }
  } else if (args.dirHsc) {
    if (activeInterface == InterfaceKcs) {
      RECORD_ERROR(kErrInvalidArgument);
    } else if (args.boot || args.restartBoot) {
      RECORD_ERROR(kErrInvalidArgument);
    } else {
      CIpmi::Instance().SelectTransport(IpmiTransport::kDirectHsc);
      CIpmi::Instance().SetHscSyncPending();
      CFwXfer::Instance().SetHscMode();
      // A host controller a kernel driver owns is reached through its device.
      const bool rawSmbus = ReadSmbusBase() == 0 && smbusBasePort != 0;
      if (!rawSmbus && !SmbusDeviceOpen()) RECORD_ERROR(kErrSmbusDetection);
      if (NoError() && !args.addressGiven) {
        args.address = kPrimaryHscAddress;
      } else if (args.secondary) {
        args.address = kSecondaryHscAddress;
      }
      SmbusTiming.writeRetryPauseMs = kHscRetryPauseMs;
      SmbusTiming.readRetryPauseMs = kHscRetryPauseMs;
      SmbusTiming.pollDelayUs = kHscPollDelayUs;
    }
  }
  if (ErrorPending()) RECORD_ERROR(kErrInvalidParameters);
}

// Prints a combination message on standard output and records 1.
void Refuse(const char* message) {
  std::fputs(message, stdout);
  RECORD_ERROR(kErrInvalidParameters);
}

void AskFileNameIfMissing(CArgs& args) {
  if (NoError() && args.hexFile.empty()) {
    AskImageName(args, args.hexFile, kFileNamePrompt);
    if (ErrorPending()) RECORD_ERROR(kErrInvalidParameters);
  }
}

void AskActionIfMissing(CArgs& args) {
  if (NoError() && !args.upload && !args.verify) {
    AskAction(args);
    if (ErrorPending()) RECORD_ERROR(kErrInvalidParameters);
  }
}

void RunBySegment(CArgs& args) {
  if (args.nonInteractive) Refuse("Cannot update by segment in non-interactive mode.\n");
  AskFileNameIfMissing(args);
  std::unique_ptr<CHexImage> image;
  if (NoError()) image = LoadOperationImage(args.hexFile);
  AskActionIfMissing(args);
  if (NoError()) UpdateBySegment(*image, UpdateOptionsOf(args));
}

void RunNonInteractive(CArgs& args) {
  const auto check = [](bool holds) {
    if (NoError() && !holds) RECORD_ERROR(kErrInvalidParameters);
  };
  check(!args.hexFile.empty());
  check(args.upload || args.verify);
  check(!(args.verify && args.moxiMode));
  if (!args.moxiMode) {
    check(args.boot || args.op || args.pia || args.efs);
    check(args.primary || args.secondary);
  } else {
    if (args.upload && NoError()) UpdateMoxi(args.hexFile, args.noDownRev, args.noPc);
    return;
  }
  if (ErrorPending()) return;
  const std::unique_ptr<CHexImage> image = LoadOperationImage(args.hexFile);
  if (ErrorPending()) return;
  AreaStep(args, *image);
}

void RunInteractive(CArgs& args) {
  AskFileNameIfMissing(args);
  std::unique_ptr<CHexImage> image;
  if (!args.moxiMode && NoError()) image = LoadOperationImage(args.hexFile);
  AskActionIfMissing(args);
  if (NoError() && args.moxiMode && args.verify) Refuse("-verify not supported for MOXI update\n");
  if (args.moxiMode) {
    if (NoError() && args.upload) UpdateMoxi(args.hexFile, args.noDownRev, args.noPc);
    return;
  }
  if (!image) return;
  const BootDeviceInfoBlock& boot = image->bootInfo;
  // Checked whatever is pending: the Boot Block of such an HSC cannot be written.
  if (HscBootLocked(*image) && args.boot) RECORD_ERROR(kErrBootBlockNotSupported);
  if (NoError() && !args.boot && !args.op && !args.pia && !args.efs) {
    const bool lcpTarget = boot.primaryAddress == kLcpAddress && boot.acronym == "LCP";
    AskAreas(args, image->bootPresent, image->opPresent, image->piaPresent, image->efsPresent, lcpTarget,
             HscBootLocked(*image));
    if (ErrorPending()) RECORD_ERROR(kErrInvalidParameters);
  }
  if (NoError() && !args.primary && !args.secondary && image->bootPresent) {
    if (boot.primaryAddress != 0 && boot.secondaryAddress != 0) {
      AskTarget(args);
    } else if (boot.primaryAddress != 0) {
      args.primary = true;
    } else {
      RECORD_ERROR(kErrInvalidParameters);
    }
  }
  if (NoError()) AreaStep(args, *image);
}

// -setdef on its own at the console: no image, nothing to upload or verify.
// Without questions (-ni) an image file is needed like for any other update.
bool RestoresSettingsOnly(const CArgs& args) {
  return args.setDef && !args.nonInteractive && args.hexFile.empty() && !args.upload && !args.verify &&
         !args.moxiMode && !args.bySegment;
}

// The non-volatile defaults live in a BMC; with -dirhsc there is none to ask.
void RestoreSettings(const CArgs& args) {
  if (args.dirHsc) {
    RECORD_ERROR(kErrInvalidArgument);
    RECORD_ERROR(kErrInvalidParameters);
    return;
  }
  CFwXfer::Instance().RestoreNvConfig(args.address);
}

// The operation the command line asks for, by a fixed order of precedence.
void RunOperation(CArgs& args) {
  if (args.help) {
    if (args.dirHsc) {
      ShowHscUsage(args.outputRedirected, stdout);
    } else {
      ShowUsage(args.outputRedirected, stdout);
    }
  } else if (args.upload && args.verify) {
    Refuse("Combination of -upload and -verify is invalid.\n");
  } else if (args.verify && args.noVerify) {
    Refuse("Combination of -verify and -noverify is invalid.\n");
  } else if (args.noVerify && !args.upload) {
    Refuse("The -noverify option can not be specified without the -upload option.\n");
  } else if (args.primary && args.secondary) {
    Refuse("Combination of -primary and -secondary is invalid.\n");
  } else if (args.efs && (args.bySegment || args.secondary || args.boot || args.pia || args.op ||
                          args.postVerify || args.dirHsc)) {
    RECORD_ERROR(kErrInvalidParameters);
  } else if (args.inventory) {
    if (!args.hexFile.empty()) {
      if (args.moxiMode) {
        InventoryMoxiFile(args.hexFile);
      } else {
        InventoryFile(args.hexFile);
      }
    } else if (args.address != 0) {
      if (args.moxiMode) {
        InventoryMoxiPoller();
      } else {
        InventoryController(args.address, args.noExit);
      }
    }
  } else if (!args.devInfoFile.empty()) {
    if (!args.hexFile.empty()) {
      DumpFileImage(args.devInfoFile, args.hexFile);
    } else {
      DumpSystemImage(args.devInfoFile, args.address, args.noExit);
    }
  } else if (RestoresSettingsOnly(args)) {
    RestoreSettings(args);
  } else if (args.bySegment) {
    RunBySegment(args);
  } else if (args.nonInteractive) {
    RunNonInteractive(args);
  } else {
    RunInteractive(args);
  }
}

// The 24-character time stamp of the error log, in English whatever the locale.
std::string TimeStamp() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %4d", kDays[local.tm_wday % 7],
                kMonths[local.tm_mon % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                local.tm_year + 1900);
  return text;
}

FILE* OpenLog(const CArgs& args) {
  const std::string& name = args.errLogFile;
  // A name typed at the save question was never tested: a pipe would wait, and
  // the default name may be that of an image the run read.
  if (IsPipeOrSocket(name) || NamesInputFile(args, name)) return nullptr;
  FILE* log = std::fopen(name.c_str(), "w");
  if (log != nullptr) {
    std::fprintf(log, "*** %.24s ***\n", TimeStamp().c_str());
    PrintBanner(log);
  }
  return log;
}

// Closes the log; false when any of it could not be written (a full disk).
bool CloseLog(FILE* log) {
  const bool written = std::fflush(log) == 0 && std::ferror(log) == 0;
  return std::fclose(log) == 0 && written;
}

void AskToSaveErrors(CArgs& args) {
  const int key =
      AskChoice("An error occurred.  Would you like to save the errors to a file? [Y,N,ESC]", "YN");
  if (key != 'Y') return;
  EnterFileName(args.errLogFile, false, kFileNamePrompt);
  // Never written over a file the run read: refused like an empty name.
  if (NamesInputFile(args, args.errLogFile)) {
    args.errLogFile.clear();
    RECORD_ERROR(kErrInvalidArgument);
  }
  if (args.errLogFile.empty()) args.errLogFile = kDefaultErrorLog;
}

// Prints the outcome, writes the error log and yields the exit status: the
// code of the entry read last.
int FinalReport(CArgs& args) {
  // What the report says of the controllers must already be true of their flash.
  CurrentPlatform().SyncDevices();
  // A run asked to stop reports so, whatever it got done before it noticed,
  // and asks nothing more: the user wants it ended, or is gone.
  const bool stopped = StopPoint();
  CErrorList& errors = CErrorList::Instance();
  CErrorEntry entry;
  if (errors.HasError() == 0) {
    if (!args.errLogFile.empty()) {
      if (FILE* log = OpenLog(args)) {
        std::fprintf(log, "%s\n", ErrorMessage(0));
        std::fclose(log);
      }
    } else if (!args.help) {
      std::printf("%s\n", ErrorMessage(0));
    }
    return entry.code;
  }
  errors.GetNext(entry);
  std::fprintf(stderr, "ERROR %03i: %s\n", entry.code, ErrorMessage(entry.code));
  if (!args.nonInteractive && args.errLogFile.empty() && !stopped) AskToSaveErrors(args);
  if (!args.errLogFile.empty()) {
    // Without a complete log the user has only the console line, so its
    // error is the exit status.
    const int reported = entry.code;
    FILE* log = OpenLog(args);
    if (log != nullptr) {
      do {
        std::fprintf(log, "ERROR %03i: %s [%s line %i]\n", entry.code, ErrorMessage(entry.code),
                     entry.module.c_str(), entry.line);
      } while (errors.GetNext(entry) != 0);
      if (CloseLog(log)) return entry.code;
    }
    std::printf("Could not write to error file.\n");
    return reported;
  }
  return entry.code;
}

void ReleaseProcessObjects() {
  CErrorList::Release();
  CFwXfer::Release();
  CIpmi::Release();
}

int Run(CArgs& args, int argc, char** argv) {
  bool dirhscSeen = false;
  for (int i = 0; i < argc; ++i) dirhscSeen = dirhscSeen || IsDirHscWord(argv[i]);

  // The protocol keys come from the environment; a malformed one stops the run
  // before any controller traffic, detection included.
  const int settings = LoadProtocolSettings();
  const BmcDetection detected = settings == 0 ? CIpmi::Instance().DetectBmc(dirhscSeen) : BmcDetection{};
  args.address = detected.address;
  if (settings == 0 && !dirhscSeen && detected.result == kErrBmcNotDetected) {
    args.ParseOptions(argc, argv);
    if (!args.help) PrintBanner(stderr);
    RECORD_ERROR(kErrBmcNotDetected);
    return FinalReport(args);
  }

  args.ParseOptions(argc, argv);
  if (!args.help || ErrorPending()) PrintBanner(stderr);
  if (ErrorPending()) {
    RECORD_ERROR(kErrInvalidParameters);
    return FinalReport(args);
  }
  if (settings != 0) {
    RECORD_ERROR(settings);
    RECORD_ERROR(kErrInvalidParameters);
    return FinalReport(args);
  }
  // Asked to stop while the board was probed: no operation begins.
  if (StopPoint()) return FinalReport(args);

  if (activeInterface == InterfaceSmbus && !args.useKvh3 && !args.dirHsc) {
    RunMiniBmc(args);
  } else {
    PrepareInterface(args);
    if (NoError()) RunOperation(args);
    // Whatever the outcome, the host controller is left as the run found it.
    if (RestoreSmbusHost() != 0) std::fputs(kHostConfigNotRestored, stderr);
  }
  return FinalReport(args);
}

// False, after saying why, when this run may not have the controllers.
bool ControllersTaken() {
  const RunLockState lock = CurrentPlatform().LockControllers();
  switch (lock.result) {
    case RunLockResult::kTaken:
      return true;
    case RunLockResult::kHeld: {
      const std::string holder =
          lock.holder > 0 ? "process " + std::to_string(lock.holder) : std::string("process id unknown");
      std::fprintf(stderr,
                   "tolvanex: another run of tolvanex (%s) is using the controllers (lock file %s); "
                   "ending without touching them\n",
                   holder.c_str(), lock.path.c_str());
      return false;
    }
    case RunLockResult::kFailed:
      std::fprintf(stderr,
                   "tolvanex: cannot take the lock file %s (%s); ending without touching the controllers\n",
                   lock.path.c_str(), lock.reason.c_str());
      return false;
  }
  return false;
}

}  // namespace

int TolvanexMain(int argc, char** argv) {
  // Two runs at once would interleave their transactions on the same
  // controllers, and one update could undo the other's.
  if (!ControllersTaken()) return kRefusedStatus;
  int status = 0;
  {
    std::unique_ptr<CArgs> args(new (std::nothrow) CArgs);
    if (!args) {
      std::fprintf(stderr, "ERROR %03i: %s\n", kErrOutOfMemory, ErrorMessage(kErrOutOfMemory));
      ReleaseProcessObjects();
      return kErrOutOfMemory;
    }
    status = Run(*args, argc, argv);
  }
  ReleaseProcessObjects();
  return status;
}
