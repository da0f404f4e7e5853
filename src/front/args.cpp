#include "front/args.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "core/text.h"
#include "platform/platform.h"
#include "transport/shared_state.h"

namespace {

constexpr size_t kAddressDigits = 2;  // "-address=" and two hex digits, 11 characters in all
constexpr size_t kNumberChars = 4;    // numeric values convert at most this many characters
constexpr int16_t kMinPollDelayUs = 1000;
constexpr int16_t kMinPollLimit = 5000;
constexpr int32_t kFileSlots = 2;  // hexFile and fwHexFile

// Where the first file argument stood; a second one has to follow it directly.
int firstFileIndex = -1;

bool AllDecimalDigits(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The first few characters only, read the way C's "%i" reads them: a leading
// 0 means octal, and reading stops at the first digit that does not fit.
int32_t ConvertNumber(std::string_view digits) {
  digits = digits.substr(0, kNumberChars);
  const int base = digits.front() == '0' ? 8 : 10;
  int32_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  return value;
}

void SetAddress(CArgs& args, std::string_view value) {
  uint8_t address = 0;
  const char* end = value.data() + value.size();
  if (value.size() != kAddressDigits || std::from_chars(value.data(), end, address, 16).ptr != end) {
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  args.address = address;
  args.addressGiven = true;
}

void SetErrLog(CArgs& args, std::string_view value) {
  args.errLogFile.clear();
  if (value.empty()) {
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  args.errLogFile = value;
  // Created now but emptied only once every argument is known (see
  // EmptyErrLog): the name may turn out to be one of the image files.
  if (!CanOpenFile(args.errLogFile, "a")) {
    args.errLogFile.clear();
    RECORD_ERROR(kErrHexFileNotFound);
  }
}

void SetDevInfo(CArgs& args, std::string_view value) {
  args.devInfoFile.clear();
  if (value.empty()) {
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  args.devInfoFile = value;
  if (!CanOpenFile(args.devInfoFile, "a+")) {
    args.devInfoFile.clear();
    RECORD_ERROR(kErrHexFileNotFound);
  }
}

void SetDelay(CArgs& args, std::string_view value) {
  if (!AllDecimalDigits(value)) {
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  args.delay = ConvertNumber(value);
}

void SetPollDelay(CArgs&, std::string_view value) {
  if (!AllDecimalDigits(value)) {
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  SmbusTiming.pollDelayUs = static_cast<int16_t>(ConvertNumber(value));
  if (SmbusTiming.pollDelayUs < kMinPollDelayUs) RECORD_ERROR(kErrInvalidArgument);
}

void SetPollLimit(CArgs&, std::string_view value) {
  if (!AllDecimalDigits(value)) {
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  SmbusTiming.pollLimit = static_cast<int16_t>(ConvertNumber(value));
  if (SmbusTiming.pollLimit < kMinPollLimit) RECORD_ERROR(kErrInvalidArgument);
}

enum class Match { Word, Prefix };

struct OptionRow {
  Match match;
  std::array<std::string_view, 6> forms;  // unused places stay empty
  void (*apply)(CArgs& args, std::string_view value);
};

// The first row that matches an argument wins.
const OptionRow kOptions[] = {
    {Match::Word,
     {"-help", "/help", "-h", "/h", "-?", "/?"},
     [](CArgs& a, std::string_view) { a.help = true; }},
    {Match::Prefix, {"-address=", "/address="}, SetAddress},
    {Match::Prefix, {"-errlog=", "/errlog="}, SetErrLog},
    {Match::Word,
     {"-inventory", "/inventory", "-i", "/i"},
     [](CArgs& a, std::string_view) { a.inventory = true; }},
    {Match::Word, {"-ni", "/ni"}, [](CArgs& a, std::string_view) { a.nonInteractive = true; }},
    {Match::Word, {"-upload", "/upload", "-u", "/u"}, [](CArgs& a, std::string_view) { a.upload = true; }},
    {Match::Word, {"-useKVH3", "/useKVH3"}, [](CArgs& a, std::string_view) { a.useKvh3 = true; }},
    {Match::Word, {"-dirhsc", "/dirhsc"}, [](CArgs& a, std::string_view) { a.dirHsc = true; }},
    {Match::Word, {"-verify", "/verify", "-v", "/v"}, [](CArgs& a, std::string_view) { a.verify = true; }},
    {Match::Word,
     {"-boot", "/boot", "-b", "/b"},
     [](CArgs& a, std::string_view) { a.boot = a.op = a.pia = true; }},
    {Match::Word, {"-op", "/op", "-o", "/o"}, [](CArgs& a, std::string_view) { a.op = a.pia = true; }},
    {Match::Word, {"-pia", "/pia"}, [](CArgs& a, std::string_view) { a.pia = true; }},
    {Match::Word, {"-efs", "/efs"}, [](CArgs& a, std::string_view) { a.efs = true; }},
    {Match::Word, {"-primary", "/primary", "-p", "/p"}, [](CArgs& a, std::string_view) { a.primary = true; }},
    {Match::Word,
     {"-secondary", "/secondary", "-s", "/s"},
     [](CArgs& a, std::string_view) { a.secondary = true; }},
    {Match::Word, {"-nodownrev", "/nodownrev"}, [](CArgs& a, std::string_view) { a.noDownRev = true; }},
    {Match::Word,
     {"-postverify", "/postverify", "-pv", "/pv"},
     [](CArgs& a, std::string_view) { a.postVerify = true; }},
    {Match::Word, {"-noverify", "/noverify"}, [](CArgs& a, std::string_view) { a.noVerify = true; }},
    {Match::Word, {"-nodegrade", "/nodegrade"}, [](CArgs& a, std::string_view) { a.noDegrade = true; }},
    {Match::Word, {"-write16", "/write16"}, [](CArgs& a, std::string_view) { a.write16 = true; }},
    {Match::Word, {"-noexit", "/noexit"}, [](CArgs& a, std::string_view) { a.noExit = true; }},
    {Match::Word, {"-nopc", "/nopc"}, [](CArgs& a, std::string_view) { a.noPc = true; }},
    {Match::Word, {"-bysegment", "/bysegment"}, [](CArgs& a, std::string_view) { a.bySegment = true; }},
    {Match::Word, {"-restartboot", "/restartboot"}, [](CArgs& a, std::string_view) { a.restartBoot = true; }},
    {Match::Prefix, {"-delay=", "/delay="}, SetDelay},
    {Match::Prefix, {"-usdelay=", "/usdelay="}, SetPollDelay},
    {Match::Prefix, {"-usretry=", "/usretry="}, SetPollLimit},
    {Match::Prefix, {"-devinfo=", "/devinfo="}, SetDevInfo},
    {Match::Word, {"-setdef", "/setdef"}, [](CArgs& a, std::string_view) { a.setDef = true; }},
    {Match::Word, {"-moxi", "-mo"}, [](CArgs& a, std::string_view) { a.moxiMode = true; }},
};

// The row matching `arg`, with the text after a value option's prefix in `value`.
const OptionRow* FindOption(std::string_view arg, std::string_view& value) {
  for (const OptionRow& row : kOptions) {
    for (std::string_view form : row.forms) {
      if (form.empty()) continue;
      if (row.match == Match::Word ? EqualsIgnoringCase(arg, form) : StartsWithIgnoringCase(arg, form)) {
        value = row.match == Match::Word ? std::string_view{} : arg.substr(form.size());
        return &row;
      }
    }
  }
  return nullptr;
}

// A directory is no image file, so "/" alone stays an invalid option.
bool FileExists(const char* name) {
  std::error_code ignored;
  const std::filesystem::file_status status = std::filesystem::status(name, ignored);
  return std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

void TakeFileArgument(CArgs& args, int position, const char* word) {
  const bool first = firstFileIndex < 0;
  if (first) firstFileIndex = position;
  if ((!first && position != firstFileIndex + 1) || args.fileCount >= kFileSlots) {
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  std::string& slot = args.fileCount == 0 ? args.hexFile : args.fwHexFile;
  slot = word;
  if (!slot.empty() && !CanOpenFile(slot, "r")) {
    slot.clear();
    RECORD_ERROR(kErrHexFileNotFound);
  }
  ++args.fileCount;
}

void ApplyArgument(CArgs& args, int position, const char* word) {
  const std::string_view arg(word);
  std::string_view value;
  if (const OptionRow* row = FindOption(arg, value)) {
    row->apply(args, value);
    return;
  }
  const bool optionLike = !arg.empty() && (arg.front() == '-' || arg.front() == '/');
  // An absolute path starts with '/' too: it is a file when such a file exists.
  if (optionLike && !(arg.front() == '/' && FileExists(word))) {
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  TakeFileArgument(args, position, word);
}

// Whether an interactive run may still ask for the name of an image file.
bool ImageNameMayBeTyped(const CArgs& args) {
  if (args.nonInteractive) return false;
  const bool miniBmc = activeInterface == InterfaceSmbus && !args.useKvh3 && !args.dirHsc;
  return args.hexFile.empty() || (miniBmc && args.fwHexFile.empty());
}

// Empties the error log named on the command line, before any operation runs,
// unless it names an image file of this run: that would destroy the image.
void EmptyErrLog(CArgs& args) {
  if (args.errLogFile.empty()) return;
  if (NamesInputFile(args, args.errLogFile)) {
    args.errLogFile.clear();
    RECORD_ERROR(kErrInvalidArgument);
    return;
  }
  // The image named at a question could be this very file: the log is then
  // left as it is until the final report writes it.
  if (ImageNameMayBeTyped(args)) return;
  if (!CanOpenFile(args.errLogFile, "w")) {
    args.errLogFile.clear();
    RECORD_ERROR(kErrHexFileNotFound);
  }
}

}  // namespace

bool CanOpenFile(const std::string& name, const char* mode) {
  if (IsPipeOrSocket(name)) return false;
  FILE* file = std::fopen(name.c_str(), mode);
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

bool NamesInputFile(const CArgs& args, const std::string& name) {
  if (name.empty()) return false;
  std::error_code ignored;
  for (const std::string* image : {&args.hexFile, &args.fwHexFile}) {
    if (!image->empty() && std::filesystem::equivalent(name, *image, ignored)) return true;
  }
  return false;
}

bool IsPipeOrSocket(const std::string& name) {
  std::error_code ignored;
  const std::filesystem::file_status status = std::filesystem::status(name, ignored);
  return std::filesystem::is_fifo(status) || std::filesystem::is_socket(status);
}

int CArgs::ParseOptions(int argc, const char* const* argv) {
  outputRedirected = !CurrentPlatform().StdoutIsCharDevice();

  int next = 1;
  while (next < argc && !ErrorPending()) {
    ApplyArgument(*this, next, argv[next]);
    ++next;
  }
  // After a faulty argument only -errlog= still counts, so that the failure
  // can be written to the log the user asked for.
  for (; next < argc; ++next) {
    std::string_view value;
    const OptionRow* row = FindOption(argv[next], value);
    if (row != nullptr && row->apply == SetErrLog) SetErrLog(*this, value);
  }
  EmptyErrLog(*this);
  return CErrorList::Instance().HasError();
}

bool CheckMiniFileNames(std::string_view bootName, std::string_view fwName) {
  const auto has = [](std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
  };
  if (!has(bootName, "fwu") && !has(bootName, "FWU")) {
    RECORD_ERROR(kErrInvalidBootFile);
    return false;
  }
  if (!has(fwName, "431")) {
    RECORD_ERROR(kErrInvalidFirmwareFile);
    return false;
  }
  if (!has(bootName, ".hex") && !has(bootName, ".HEX")) {
    RECORD_ERROR(kErrInvalidBootFile);
    return false;
  }
  if (!has(fwName, ".hex") && !has(fwName, ".HEX")) {
    RECORD_ERROR(kErrInvalidFirmwareFile);
    return false;
  }
  if (LowerAscii(bootName.front()) != LowerAscii(fwName.front())) {
    RECORD_ERROR(kErrProductMismatch);
    return false;
  }
  if (!has("mMsScC", fwName.substr(0, 1))) {
    RECORD_ERROR(kErrUnknownProduct);
    return false;
  }
  const size_t bootVersion = bootName.find('_');
  if (bootVersion == std::string_view::npos) {
    RECORD_ERROR(kErrInvalidBootFile);
    return false;
  }
  const size_t fwVersion = fwName.find('_');
  if (fwVersion == std::string_view::npos) {
    RECORD_ERROR(kErrInvalidFirmwareFile);
    return false;
  }
  constexpr size_t kVersionChars = 4;  // the '_' and three digits
  if (bootName.substr(bootVersion, kVersionChars) != fwName.substr(fwVersion, kVersionChars)) {
    RECORD_ERROR(kErrVersionMismatch);
    return false;
  }
  return true;
}

void ResetArgsState() { firstFileIndex = -1; }
