// The options record: everything the command line says about one run, and
// the parser that fills it. Problems are recorded in the error list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct CArgs {
  bool outputRedirected = false;  // standard output is not a character device
  bool help = false;
  bool nonInteractive = false;
  bool upload = false;
  bool verify = false;
  bool boot = false;
  bool op = false;
  bool pia = false;
  bool efs = false;
  bool primary = false;
  bool secondary = false;
  bool noDownRev = false;
  bool useKvh3 = false;
  bool postVerify = false;
  bool noVerify = false;
  bool noDegrade = false;
  bool write16 = false;
  bool noExit = false;
  bool inventory = false;
  bool noPc = false;
  bool bySegment = false;
  bool restartBoot = false;
  int32_t delay = 0;
  uint8_t address = 0;  // stored by detection before parsing
  // File names; empty means none was given.
  std::string devInfoFile;
  std::string errLogFile;
  std::string hexFile;    // first file argument (the boot-block file of a mini BMC update)
  std::string fwHexFile;  // second file argument (the mini BMC firmware file)
  bool fileNamesValid = false;
  bool dirHsc = false;
  int32_t fileCount = 0;  // file arguments seen so far
  bool addressGiven = false;
  bool setDef = false;
  bool moxiMode = false;

  // Fills the record from argv[1..argc-1]. A faulty argument ends the first
  // pass; the arguments after it are still searched for -errlog= so that the
  // failure can be logged. Returns the most recent pending error, or 0.
  int ParseOptions(int argc, const char* const* argv);

  friend bool operator==(const CArgs&, const CArgs&) = default;
};

// True when the two names fit a mini BMC update ("<product>fwu_<version>.hex"
// and "<product>431_<version>.hex"); otherwise records one of 55 to 59.
bool CheckMiniFileNames(std::string_view bootName, std::string_view fwName);

// Opens `name` with the fopen `mode` and closes it again: tests a file name
// before any work depends on it. A named pipe or a socket is refused.
bool CanOpenFile(const std::string& name, const char* mode);

// True when `name` is the same file as one of the run's image files: no log
// or dump may be written over a file the run reads.
bool NamesInputFile(const CArgs& args, const std::string& name);

// True when `name` is a named pipe or a socket: opening one waits for a peer,
// perhaps for ever, so no file the program reads or writes may be one.
bool IsPipeOrSocket(const std::string& name);

// Forgets the position of the first file argument (process-wide, one parse per run).
void ResetArgsState();
