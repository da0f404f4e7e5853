/*
 * Turns the JSON text of a board description into a VirtualBoard, one device at a time. MakeBoard
 * parses the text, then passes the root object to one reader per top-level key in a fixed order:
 * clock, console, pci, bmc, kcs, smbus, memory. It stops at the first reader that fails and
 * returns no board. Each reader wraps its object in a Section, which rejects unknown keys, keeps
 * the caller's defaults for absent keys and range-checks values. A Section records the first
 * problem, with a path such as "smbus.devices[1].address", in one error string that all Sections
 * share. Device arrays are built through name-to-builder tables, and file names resolve against
 * the board file's directory.
 */
#include "board_file.h"

#include <charconv>
#include <climits>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>

#include "direct_hsc.h"
#include "fw_controller.h"
#include "kernel_smbus_device.h"
#include "key_script.h"
#include "mini_bmc.h"
#include "smbus_devices.h"
#include "smbus_host.h"

namespace sim {

namespace {

using nlohmann::json;

// Upper bound for the fault counts read through Section::Count, whose lower bound is -1.
constexpr int64_t kCountMax = INT_MAX;
constexpr int64_t kMaxAnswerLength = 4096;
constexpr int64_t kMaxDelayUs = 3'600'000'000;  // an hour of board time
// The same hour in milliseconds, 3,600,000, for the settings given in ms.
constexpr int64_t kMaxDelayMs = kMaxDelayUs / 1000;
constexpr int64_t kMaxByteTimeUs = 1'000'000;
// A port access that costs nothing would stop the board's clock, and a wait
// that polls a port would then never reach its deadline.
constexpr int64_t kMinPortAccessUs = 1;
// The kernel's IPMI devices the program looks for: /dev/ipmi0 .. /dev/ipmi15.
constexpr int64_t kMaxIpmiDevice = 15;

// Records where JSON text stops being JSON, for the message.
class ErrorPosition : public nlohmann::json_sax<json> {
 public:
  // Offset reported for the first syntax error. It stays 0 when no error is reported.
  size_t position = 0;
  // Every value event is accepted, so the SAX pass runs on until the first syntax error.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the pass at the first error, so a later error cannot replace the
  // position.
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

// Builds the dotted error path: Child("", "bmc") gives "bmc" and Child("bmc", "bridge") gives
// "bmc.bridge".
std::string Child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Element("memory", 2) gives "memory[2]".
std::string Element(const std::string& path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// One JSON object of the board file: its keys are checked against the allowed
// ones, its values read with their ranges. The first problem is kept.
class Section {
 public:
  // Keeps references to the JSON value and the error string, so both must outlive the Section.
  // Nested Sections pass the same error string down.
  Section(const json& value, std::string path, std::string& error)
      : value_(value), path_(std::move(path)), error_(error) {}

  // Only the keys present are checked, so a missing key is never an error here. A key outside the
  // list fails with its full path, e.g. "kcs.delay".
  bool Check(std::initializer_list<std::string_view> allowed) {
    if (!value_.is_object()) return Fail("\"" + path_ + "\" must be an object");
    for (const auto& item : value_.items()) {
      bool known = false;
      for (std::string_view key : allowed) known = known || key == item.key();
      if (!known) return Fail("unknown key \"" + Child(path_, item.key()) + "\"");
    }
    return true;
  }

  bool Has(std::string_view key) const { return value_.contains(key); }
  const json& At(std::string_view key) const { return value_.at(key); }
  std::string PathOf(std::string_view key) const { return Child(path_, key); }

  template <class T>
  bool Number(std::string_view key, int64_t min, int64_t max, T& out) {
    // An absent key leaves out untouched, so whatever the caller put there first is the default.
    if (!Has(key)) return true;
    return NumberValue(At(key), PathOf(key), min, max, out);
  }

  template <class T>
  bool NumberValue(const json& value, const std::string& path, int64_t min, int64_t max, T& out) {
    int64_t number = 0;
    // Both bounds are inclusive. The cast runs only after the range check, so out never receives a
    // number outside min..max.
    if (!ToNumber(value, number) || number < min || number > max) {
      return Fail("bad value for \"" + path + "\": expected a number from " + std::to_string(min) + " to " +
                  std::to_string(max));
    }
    out = static_cast<T>(number);
    return true;
  }

  bool Byte(std::string_view key, uint8_t& out) { return Number(key, 0, UINT8_MAX, out); }
  // Counts accept -1 as well as 0 up to kCountMax.
  bool Count(std::string_view key, int& out) { return Number(key, -1, kCountMax, out); }

  bool Bool(std::string_view key, bool& out) {
    if (!Has(key)) return true;
    if (!At(key).is_boolean()) return Fail("bad value for \"" + PathOf(key) + "\": expected true or false");
    out = At(key).get<bool>();
    return true;
  }

  bool Text(std::string_view key, std::string& out) {
    if (!Has(key)) return true;
    if (!At(key).is_string()) return Fail("bad value for \"" + PathOf(key) + "\": expected a string");
    out = At(key).get<std::string>();
    return true;
  }

  // An array of byte values, or a string of hex digit pairs ("18 01").
  bool Bytes(std::string_view key, std::vector<uint8_t>& out) {
    if (!Has(key)) return true;
    return ReadBytes(At(key), PathOf(key), out);
  }

  bool ReadBytes(const json& value, const std::string& path, std::vector<uint8_t>& out) {
    // Cleared first, so a present key replaces the default entirely, and an empty array or empty
    // string gives no bytes.
    out.clear();
    const std::string bad =
        "bad value for \"" + path + "\": expected bytes (an array of 0-255 or a hex string)";
    if (value.is_string()) {
      // Spaces are dropped wherever they are, so "18 01", "1801" and "18 0 1" all give 0x18, 0x01.
      std::string digits;
      for (char c : value.get<std::string>()) {
        if (c != ' ') digits += c;
      }
      // An odd digit count such as "180" fails instead of leaving half a byte.
      if (digits.size() % 2 != 0) return Fail(bad);
      for (size_t i = 0; i < digits.size(); i += 2) {
        uint8_t byte = 0;
        const auto [end, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
        // Each pair must parse completely: "1g" stops after one character and fails.
        if (ec != std::errc() || end != digits.data() + i + 2) return Fail(bad);
        out.push_back(byte);
      }
      return true;
    }
    if (!value.is_array()) return Fail(bad);
    for (const json& item : value) {
      int64_t number = 0;
      // Array elements may be integers or numeric strings, so [24, "0x01"] gives 0x18, 0x01.
      if (!ToNumber(item, number) || number < 0 || number > UINT8_MAX) return Fail(bad);
      out.push_back(static_cast<uint8_t>(number));
    }
    return true;
  }

  bool Fail(const std::string& message) {
    // Only the first failure is recorded. Later failures on the way back up still return false
    // without replacing it.
    if (error_.empty()) error_ = message;
    return false;
  }

  const std::string& Path() const { return path_; }
  std::string& Error() { return error_; }

 private:
  // Integers, or strings holding a decimal or 0x-prefixed hex number.
  static bool ToNumber(const json& value, int64_t& out) {
    if (value.is_number_integer()) {
      // Unsigned integers above INT64_MAX are refused rather than read as a wrapped int64_t.
      // Floats such as 1.0 do not count as integers and fail.
      if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return false;
      out = value.get<int64_t>();
      return true;
    }
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    // A hex string needs at least one digit after the prefix: "0x1F" gives 31, while "0x" alone
    // goes to the decimal parse, stops at "x" and fails.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, out, hex ? 16 : 10);
    // The whole text must be consumed: "12ab" fails, and so does the empty string.
    return first != last && ec == std::errc() && end == last;
  }

  const json& value_;
  std::string path_;
  std::string& error_;
};

bool ReadIdentity(Section& parent, DeviceIdentity& identity) {
  // Without a deviceId object, the identity keeps the values it already has.
  if (!parent.Has("deviceId")) return true;
  Section s(parent.At("deviceId"), parent.PathOf("deviceId"), parent.Error());
  if (!s.Check({"deviceId", "deviceRevision", "transferMode", "firmwareMajor", "firmwareMinor", "ipmiVersion",
                "additionalSupport", "manufacturerId", "productId", "auxRevision"})) {
    return false;
  }
  // aux starts as the current auxiliary revision, so if the key is absent those bytes stay and
  // count as present.
  std::vector<uint8_t> aux(identity.auxRevision.begin(), identity.auxRevision.end());
  if (!s.Byte("deviceId", identity.deviceId) || !s.Byte("deviceRevision", identity.deviceRevision) ||
      !s.Bool("transferMode", identity.transferMode) ||
      !s.Number("firmwareMajor", 0, 0x7F, identity.firmwareMajor) ||
      !s.Byte("firmwareMinor", identity.firmwareMinor) || !s.Byte("ipmiVersion", identity.ipmiVersion) ||
      !s.Byte("additionalSupport", identity.additionalSupport) ||
      !s.Number("manufacturerId", 0, 0xFFFFFF, identity.manufacturerId) ||
      !s.Number("productId", 0, UINT16_MAX, identity.productId) || !s.Bytes("auxRevision", aux)) {
    return false;
  }
  // An empty list: Get Device ID ends after the product ID.
  identity.auxRevisionPresent = !aux.empty();
  // A non-empty list must match the array's size exactly, which the message gives as 4 bytes.
  if (aux.empty()) return true;
  if (aux.size() != identity.auxRevision.size()) {
    return s.Fail("bad value for \"" + s.PathOf("auxRevision") + "\": expected 4 bytes or none");
  }
  std::copy(aux.begin(), aux.end(), identity.auxRevision.begin());
  return true;
}

template <size_t N>
bool ReadKey(Section& s, std::string_view key, std::array<uint8_t, N>& out) {
  // Seeded with the current key, so an absent key passes the length check unchanged.
  std::string text = std::string(out.begin(), out.end());
  if (!s.Text(key, text)) return false;
  // A given string must have exactly N characters, counted in bytes.
  if (text.size() != N)
    return s.Fail("bad value for \"" + s.PathOf(key) + "\": expected " + std::to_string(N) + " characters");
  std::copy(text.begin(), text.end(), out.begin());
  return true;
}

// A fault: true (every request of its command) or an object saying when.
bool ReadTrigger(Section& parent, std::string_view key, FaultTrigger& trigger,
                 FirmwareFaults* lie = nullptr) {
  if (!parent.Has(key)) return true;
  const json& value = parent.At(key);
  // A present key resets the whole trigger except its completion code, which keeps the value the
  // trigger held before.
  const uint8_t defaultCode = trigger.code;
  trigger = FaultTrigger{};
  trigger.code = defaultCode;
  if (value.is_boolean()) {
    // true or false alone arms or disarms the trigger, with every other field at its default.
    trigger.armed = value.get<bool>();
    return true;
  }
  Section s(value, parent.PathOf(key), parent.Error());
  std::vector<std::string_view> allowed{"requests", "from", "to", "times", "code", "bytes"};
  // Only the writeLie trigger, whose call passes lie, also accepts kind and seed.
  if (lie != nullptr) allowed.insert(allowed.end(), {"kind", "seed"});
  if (!value.is_object())
    return s.Fail("bad value for \"" + s.Path() + "\": expected true, false or an object");
  for (const auto& item : value.items()) {
    if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end())
      return s.Fail("unknown key \"" + s.PathOf(item.key()) + "\"");
  }
  // Any object arms the trigger, even an empty {}.
  trigger.armed = true;
  if (s.Has("requests")) {
    const json& list = s.At("requests");
    if (!list.is_array()) return s.Fail("bad value for \"" + s.PathOf("requests") + "\": expected an array");
    for (size_t i = 0; i < list.size(); ++i) {
      uint32_t number = 0;
      // Request numbers start at 1, so 0 is outside the accepted range.
      if (!s.NumberValue(list[i], Element(s.PathOf("requests"), i), 1, UINT32_MAX, number)) return false;
      trigger.requests.push_back(number);
    }
  }
  trigger.ranged = s.Has("from") || s.Has("to");
  // last starts at the largest value, so a "from" on its own leaves the upper bound open.
  trigger.last = UINT32_MAX;
  if (!s.Number("from", 0, UINT32_MAX, trigger.first) || !s.Number("to", 0, UINT32_MAX, trigger.last) ||
      !s.Count("times", trigger.times) || !s.Byte("code", trigger.code) ||
      !s.Number("bytes", 0, UINT8_MAX, trigger.bytes)) {
    return false;
  }
  // from 5 with to 3 is refused, and the error is reported on "to".
  if (trigger.first > trigger.last)
    return s.Fail("bad value for \"" + s.PathOf("to") + "\": before \"from\"");
  if (lie != nullptr) {
    // kind is drop when the key is absent.
    std::string kind = "drop";
    if (!s.Text("kind", kind) || !s.Number("seed", 0, UINT32_MAX, lie->writeLieSeed)) return false;
    if (kind != "drop" && kind != "corrupt")
      return s.Fail("bad value for \"" + s.PathOf("kind") + "\": expected \"drop\" or \"corrupt\"");
    lie->writeLieKind = kind == "drop" ? WriteLie::Drop : WriteLie::Corrupt;
  }
  return true;
}

bool ReadFirmwareFaults(Section& parent, FirmwareFaults& faults) {
  if (!parent.Has("faults")) return true;
  Section s(parent.At("faults"), parent.PathOf("faults"), parent.Error());
  // The && chain stops at the first trigger that fails. Only writeLie passes the faults object, so
  // that it can receive kind and seed.
  return s.Check({"refuseWrite", "shortRead", "readOutOfRange", "refuseSetSegment", "neverEnter",
                  "neverLeave", "hangSetSegment", "hangWriteData", "restoreNeverCompletes", "lockFails",
                  "wrongChecksum", "writeLie"}) &&
         ReadTrigger(s, "refuseWrite", faults.refuseWrite) && ReadTrigger(s, "shortRead", faults.shortRead) &&
         ReadTrigger(s, "readOutOfRange", faults.readOutOfRange) &&
         ReadTrigger(s, "refuseSetSegment", faults.refuseSetSegment) &&
         ReadTrigger(s, "neverEnter", faults.neverEnter) && ReadTrigger(s, "neverLeave", faults.neverLeave) &&
         ReadTrigger(s, "hangSetSegment", faults.hangSetSegment) &&
         ReadTrigger(s, "hangWriteData", faults.hangWriteData) &&
         ReadTrigger(s, "restoreNeverCompletes", faults.restoreNeverCompletes) &&
         ReadTrigger(s, "lockFails", faults.lockFails) &&
         ReadTrigger(s, "wrongChecksum", faults.wrongChecksum) &&
         ReadTrigger(s, "writeLie", faults.writeLie, &faults);
}

std::string BoardPath(const VirtualBoard& board, const std::string& name) {
  const std::filesystem::path path(name);
  // Relative names resolve against the board file's directory: "a.hex" with directory "boards"
  // becomes "boards/a.hex". With no directory, a name is used as given.
  if (path.is_absolute() || board.Directory().empty()) return name;
  return (std::filesystem::path(board.Directory()) / path).string();
}

// The "images" and "flashFile" keys of a checked section: what any device
// with flash starts with.
bool ReadFlashContents(Section& s, VirtualBoard& board, FlashStore& flash) {
  std::string why;
  if (s.Has("images")) {
    const json& images = s.At("images");
    if (!images.is_array()) return s.Fail("bad value for \"" + s.PathOf("images") + "\": expected an array");
    // Images load in array order into the same store. The first load error fails the section under
    // that element's path.
    for (size_t i = 0; i < images.size(); ++i) {
      if (!images[i].is_string())
        return s.Fail("bad value for \"" + Element(s.PathOf("images"), i) + "\": expected a file name");
      if (!flash.LoadHex(BoardPath(board, images[i].get<std::string>()), why))
        return s.Fail("\"" + Element(s.PathOf("images"), i) + "\": " + why);
    }
  }
  std::string flashFile;
  if (!s.Text("flashFile", flashFile)) return false;
  // Once another run holds one of the board's flash files, the others are
  // left to it too: this run will be turned away.
  if (flashFile.empty() || board.LockControllers().result == RunLockResult::kHeld) return true;
  // A file that attaches is also registered with the board.
  if (!flash.AttachFile(BoardPath(board, flashFile), why))
    return s.Fail("\"" + s.PathOf("flashFile") + "\": " + why);
  board.AddFlashFile(flash);
  return true;
}

// Flash, keys, timing and faults of a controller that answers the
// firmware-transfer commands. Its flash holds the images, or the flash file
// when a previous run left one.
bool ReadFirmware(Section& parent, VirtualBoard& board, FirmwareTransfer& firmware,
                  const DeviceIdentity& identity) {
  FirmwareSettings& settings = firmware.Settings();
  // The transfer mode comes from the identity even when no firmware section follows.
  firmware.SetTransferMode(identity.transferMode);
  if (!parent.Has("firmware")) return true;
  Section s(parent.At("firmware"), parent.PathOf("firmware"), parent.Error());
  // Seeded from the flash's current last segment, and applied only after every key has passed.
  uint16_t lastSegment = firmware.Flash().LastSegment();
  if (!s.Check({"lastSegment", "images", "flashFile", "transferKey", "confirmation", "enterLatencyMs",
                "exitLatencyMs", "segmentResetOnModeChange", "maxReadCount", "exitWaitS", "platformChanged",
                "restoreMs", "versionsFromFlash", "operationalReads", "faults"}) ||
      !s.Number("lastSegment", 0, FlashStore::kMaxSegments - 1, lastSegment) ||
      !ReadKey(s, "transferKey", settings.transferKey) ||
      !ReadKey(s, "confirmation", settings.confirmation) ||
      !s.Number("enterLatencyMs", 0, kMaxDelayUs / 1000, settings.enterLatencyMs) ||
      !s.Number("exitLatencyMs", 0, kMaxDelayUs / 1000, settings.exitLatencyMs) ||
      !s.Bool("segmentResetOnModeChange", settings.segmentResetOnModeChange) ||
      !s.Number("maxReadCount", 0, UINT8_MAX, settings.maxReadCount) ||
      !s.Byte("exitWaitS", settings.exitWaitS) || !s.Bool("platformChanged", settings.platformChanged) ||
      !s.Number("restoreMs", 0, kMaxDelayUs / 1000, settings.restoreMs) ||
      !s.Bool("versionsFromFlash", settings.versionsFromFlash) ||
      !s.Bool("operationalReads", settings.operationalReads) || !ReadFirmwareFaults(s, firmware.Faults())) {
    return false;
  }
  // The last segment is set before the images load and before the mode is taken from flash.
  firmware.Flash().SetLastSegment(lastSegment);
  std::string why;
  if (!ReadFlashContents(s, board, firmware.Flash())) return false;
  // Fail returns false, so this yields TakeModeFromFlash's result and records its reason under
  // flashFile when it fails.
  return firmware.TakeModeFromFlash(why) || s.Fail("\"" + s.PathOf("flashFile") + "\": " + why);
}

bool ReadControllerFaults(Section& parent, ControllerFaults& faults) {
  if (!parent.Has("faults")) return true;
  Section s(parent.At("faults"), parent.PathOf("faults"), parent.Error());
  // answerLength accepts -1 up to kMaxAnswerLength; the other three are counts.
  return s.Check({"busyAnswers", "wrongCommandAnswers", "silentRequests", "answerLength"}) &&
         s.Count("busyAnswers", faults.busyAnswers) &&
         s.Count("wrongCommandAnswers", faults.wrongCommandAnswers) &&
         s.Count("silentRequests", faults.silentRequests) &&
         s.Number("answerLength", -1, kMaxAnswerLength, faults.answerLength);
}

bool ReadController(Section& s, IpmiController& controller) {
  return ReadIdentity(s, controller.Identity()) && ReadControllerFaults(s, controller.Faults());
}

bool ReadBusFaults(Section& parent, SmbusSlaveFaults& faults) {
  if (!parent.Has("busFaults")) return true;
  Section s(parent.At("busFaults"), parent.PathOf("busFaults"), parent.Error());
  // noAck is a count; readCount takes -1 or a value from 0 to 255.
  return s.Check({"noAck", "readCount"}) && s.Count("noAck", faults.noAck) &&
         s.Number("readCount", -1, UINT8_MAX, faults.readCount);
}

// Each array of devices names a type per entry; a new kind of device is one
// more row here and its class.
struct IpmbType {
  std::string_view name;
  // Reads the entry's keys and adds the device to the board, returning false after an error is
  // recorded.
  bool (*build)(Section& s, VirtualBoard& board);
};

// With a "firmware" section the controller holds flash and answers the
// firmware-transfer commands (a hot-swap controller, a "VSC", the LCP, an EFS holder).
bool BuildIpmbController(Section& s, VirtualBoard& board) {
  // "type" is listed so that the key BuildDevices has already read passes the check.
  if (!s.Check({"type", "address", "deviceId", "faults", "firmware"})) return false;
  uint8_t address = 0;
  // Here the address is required, while the SMBus builders fall back to a default address.
  if (!s.Has("address")) return s.Fail("missing key \"" + s.PathOf("address") + "\"");
  if (!s.Byte("address", address)) return false;
  // 0x20 is BmcController::kAddress. A second entry at an address already in use replaces the
  // first, through AddIpmbController.
  if (address == BmcController::kAddress)
    return s.Fail("bad value for \"" + s.PathOf("address") + "\": 0x20 is the BMC");
  IpmiController& controller =
      board.AddBmc().AddIpmbController(std::make_unique<IpmiController>(board.Context(), address));
  // The controller joins the IPMB map before its keys are read. If they fail, MakeBoard discards
  // the whole board anyway.
  if (!ReadController(s, controller)) return false;
  if (!s.Has("firmware")) return true;
  // Flash and firmware-transfer commands are attached only when a firmware key is present.
  return ReadFirmware(s, board, controller.AttachFirmware(FlashStore::kMaxSegments - 1),
                      controller.Identity());
}

// The names an "ipmb" entry's type may take; BuildDevices scans this table.
constexpr IpmbType kIpmbTypes[] = {
    {"controller", BuildIpmbController},
};

bool ReadPoller(Section& parent, BmcController& bmc, VirtualBoard& board) {
  if (!parent.Has("poller")) return true;
  Section s(parent.At("poller"), parent.PathOf("poller"), parent.Error());
  // Settings start at the poller's own defaults, and only the keys present override them.
  MoxiPoller::Settings settings;
  if (!s.Check({"idByte", "idWord", "maxImageSize", "fwVersion", "bootLoaderVersion", "firmwareInfo",
                "updatePossible", "startsFinished", "busyMs", "completionMs", "images", "flashFile",
                "faults"}) ||
      !s.Byte("idByte", settings.idByte) || !s.Number("idWord", 0, UINT16_MAX, settings.idWord) ||
      !s.Number("maxImageSize", 0, UINT16_MAX, settings.maxImageSize) ||
      !s.Byte("fwVersion", settings.fwVersion) || !s.Byte("bootLoaderVersion", settings.bootLoaderVersion) ||
      !s.Bool("firmwareInfo", settings.firmwareInfo) || !s.Bool("updatePossible", settings.updatePossible) ||
      !s.Bool("startsFinished", settings.startsFinished) ||
      !s.Number("busyMs", -1, kMaxDelayMs, settings.busyMs) ||
      !s.Number("completionMs", -1, kMaxDelayMs, settings.completionMs)) {
    return false;
  }
  // The poller is attached first because the flash it reads into is the poller's own store.
  // TakeVersionsFromFlash then runs on what was loaded.
  MoxiPoller& poller = bmc.AttachPoller(std::make_unique<MoxiPoller>(board.Context(), std::move(settings)));
  if (!ReadFlashContents(s, board, poller.Store())) return false;
  poller.TakeVersionsFromFlash();
  if (!s.Has("faults")) return true;
  Section f(s.At("faults"), s.PathOf("faults"), s.Error());
  MoxiPollerFaults& faults = poller.Faults();
  return f.Check({"statusLength", "checksumRejects", "stateLagMs"}) &&
         f.Number("statusLength", -1, UINT8_MAX, faults.statusLength) &&
         f.Count("checksumRejects", faults.checksumRejects) &&
         f.Number("stateLagMs", 0, kMaxDelayMs, faults.stateLagMs);
}

struct SmbusType {
  std::string_view name;
  bool (*build)(Section& s, VirtualBoard& board);
};

bool ReadMiniBmcUpdate(Section& s, VirtualBoard& board, MiniBmc& mini) {
  std::vector<uint8_t> code;
  uint16_t versionOffset = MiniBmc::kDefaultVersionOffset;
  if (!s.Bytes("updateModeCode", code) ||
      !s.Number("versionOffset", 0, MiniBmc::kFirmwareSize - 2, versionOffset)) {
    return false;
  }
  if (s.Has("updateModeCode")) {
    // Exactly two bytes, e.g. "12 34". The default code stays when the key is absent.
    if (code.size() != 2)
      return s.Fail("bad value for \"" + s.PathOf("updateModeCode") + "\": expected 2 bytes");
    mini.SetUpdateModeCode({code[0], code[1]});
  }
  mini.SetVersionOffset(versionOffset);
  if (!ReadFlashContents(s, board, mini.Store())) return false;
  mini.TakeVersionFromFlash();
  if (!s.Has("updateFaults")) return true;
  Section f(s.At("updateFaults"), s.PathOf("updateFaults"), s.Error());
  MiniBmcFaults& faults = mini.UpdateFaults();
  return f.Check({"crcRejects", "crcNoAnswer", "crcStatusUndriven", "dropWrites", "corruptWrites"}) &&
         f.Count("crcRejects", faults.crcRejects) && f.Count("crcNoAnswer", faults.crcNoAnswer) &&
         f.Count("crcStatusUndriven", faults.crcStatusUndriven) && f.Count("dropWrites", faults.dropWrites) &&
         f.Count("corruptWrites", faults.corruptWrites);
}

bool BuildMiniBmc(Section& s, VirtualBoard& board) {
  if (!s.Check({"type", "address", "deviceId", "faults", "busFaults", "updateModeCode", "images", "flashFile",
                "versionOffset", "updateFaults"})) {
    return false;
  }
  // Without an address key, the mini BMC takes MiniBmc::kAddress.
  uint8_t address = MiniBmc::kAddress;
  if (!s.Byte("address", address)) return false;
  auto mini = std::make_unique<MiniBmc>(board.Context(), address);
  // Everything is configured while the device is still owned here. Only then is it moved onto the
  // host, and bus faults go to the slave that AddSlave returns.
  if (!ReadController(s, mini->Controller()) || !ReadMiniBmcUpdate(s, board, *mini)) return false;
  SmbusSlave& slave = board.AddSmbusHost().AddSlave(std::move(mini));
  return ReadBusFaults(s, slave.BusFaults());
}

bool BuildSmbusBmc(Section& s, VirtualBoard& board) {
  if (!s.Check({"type", "address", "busFaults"})) return false;
  // ReadBmc runs before ReadSmbus, so the BMC exists here only when the root has a "bmc" section.
  if (board.Bmc() == nullptr)
    return s.Fail("\"" + s.Path() + "\" is the BMC on SMBus: the board needs a \"bmc\"");
  uint8_t address = BmcController::kAddress;
  if (!s.Byte("address", address)) return false;
  // The slave wraps the BMC built from the "bmc" section, at 0x20 unless an address is given.
  SmbusSlave& slave = board.AddSmbusHost().AddSlave(std::make_unique<SmbusIpmiSlave>(address, *board.Bmc()));
  return ReadBusFaults(s, slave.BusFaults());
}

bool BuildKvh3Responder(Section& s, VirtualBoard& board) {
  if (!s.Check({"type", "writeAddresses", "answers", "deviceId", "faults", "busFaults"})) return false;
  // Writes to 0x20 by default. A given list replaces that, and an empty list is accepted.
  std::vector<uint8_t> writeAddresses{BmcController::kAddress};
  if (!s.Bytes("writeAddresses", writeAddresses)) return false;
  auto responder = std::make_unique<Kvh3Responder>(board.Context(), writeAddresses);
  if (!ReadController(s, responder->Controller()) || !ReadBusFaults(s, responder->BusFaults())) return false;
  if (s.Has("answers")) {
    const json& answers = s.At("answers");
    if (!answers.is_array())
      return s.Fail("bad value for \"" + s.PathOf("answers") + "\": expected an array");
    for (size_t i = 0; i < answers.size(); ++i) {
      std::vector<uint8_t> bytes;
      // Each answers element is read as bytes and scripted in array order; a bad element fails
      // with its own path.
      if (!s.ReadBytes(answers[i], Element(s.PathOf("answers"), i), bytes)) return false;
      responder->ScriptAnswer(std::move(bytes));
    }
  }
  board.AddSmbusHost().AddSlave(std::move(responder));
  return true;
}

bool BuildDirectHsc(Section& s, VirtualBoard& board) {
  constexpr uint8_t kPrimaryHscAddress = 0xC0;
  if (!s.Check({"type", "address", "deviceId", "firmware", "busyMs", "checksumBusyMs", "staleResults",
                "hungAtStart", "busFaults"})) {
    return false;
  }
  // 0xC0 is used when no address is given.
  uint8_t address = kPrimaryHscAddress;
  if (!s.Byte("address", address)) return false;
  auto hsc = std::make_unique<DirectHsc>(board.Context(), address);
  HscTiming& timing = hsc->Timing();
  // ReadFirmware comes after the identity, because it takes the transfer mode from the identity
  // just read.
  if (!ReadIdentity(s, hsc->Identity()) || !s.Number("busyMs", 0, kMaxDelayUs / 1000, timing.busyMs) ||
      !s.Number("checksumBusyMs", 0, kMaxDelayUs / 1000, timing.checksumBusyMs) ||
      !s.Number("staleResults", 0, kCountMax, timing.staleResults) ||
      !s.Bool("hungAtStart", timing.hungAtStart) || !ReadBusFaults(s, hsc->BusFaults()) ||
      !ReadFirmware(s, board, hsc->Firmware(), hsc->Identity())) {
    return false;
  }
  board.AddSmbusHost().AddSlave(std::move(hsc));
  return true;
}

constexpr SmbusType kSmbusTypes[] = {
    {"miniBmc", BuildMiniBmc},
    {"hsc", BuildDirectHsc},
    {"bmc", BuildSmbusBmc},
    {"kvh3Responder", BuildKvh3Responder},
};

// Works over either table, passing args through to each builder, here the board.
template <class Type, size_t N, class... Args>
bool BuildDevices(Section& parent, std::string_view key, const Type (&types)[N], Args&... args) {
  if (!parent.Has(key)) return true;
  const json& list = parent.At(key);
  if (!list.is_array()) return parent.Fail("bad value for \"" + parent.PathOf(key) + "\": expected an array");
  for (size_t i = 0; i < list.size(); ++i) {
    Section s(list[i], Element(parent.PathOf(key), i), parent.Error());
    std::string type;
    // Every entry must be an object with a string "type" that names a row of types. The first
    // failing entry ends the whole board.
    if (!list[i].is_object()) return s.Fail("\"" + s.Path() + "\" must be an object");
    if (!s.Has("type")) return s.Fail("missing key \"" + s.PathOf("type") + "\"");
    if (!s.Text("type", type)) return false;
    const Type* found = nullptr;
    // The scan does not stop at a match, so with duplicate names the last one would win.
    for (const Type& candidate : types) {
      if (candidate.name == type) found = &candidate;
    }
    if (found == nullptr)
      return s.Fail("bad value for \"" + s.PathOf("type") + "\": unknown device type \"" + type + "\"");
    if (!found->build(s, args...)) return false;
  }
  return true;
}

bool ReadClock(Section& root, VirtualBoard& board) {
  if (!root.Has("clock")) return true;
  Section s(root.At("clock"), "clock", root.Error());
  // When a clock section exists, the port cost is always applied, falling back to
  // kDefaultPortAccessUs, and the clock is set to 0 if startMs is absent.
  uint32_t portAccessUs = kDefaultPortAccessUs;
  uint32_t startMs = 0;
  if (!s.Check({"portAccessUs", "startMs"}) ||
      !s.Number("portAccessUs", kMinPortAccessUs, kMaxByteTimeUs, portAccessUs) ||
      !s.Number("startMs", 0, UINT32_MAX, startMs)) {
    return false;
  }
  board.SetPortAccessCostUs(portAccessUs);
  // Widened before multiplying: the largest startMs, 4,294,967,295 ms, becomes about 4.29e12 µs,
  // which is beyond 32 bits.
  board.Context().clock.Set(uint64_t{startMs} * 1000);
  return true;
}

bool ReadConsole(Section& root, VirtualBoard& board) {
  if (!root.Has("console")) return true;
  Section s(root.At("console"), "console", root.Error());
  std::string text;
  bool tty = false;
  if (!s.Check({"keys", "tty"}) || !s.Text("keys", text) || !s.Bool("tty", tty)) return false;
  std::vector<std::string> keys;
  std::string why;
  // Key text that ParseKeyText rejects fails under console.keys, with the parser's reason
  // appended.
  if (!ParseKeyText(text, keys, why)) return s.Fail("bad value for \"console.keys\": " + why);
  board.SetKeys(std::move(keys));
  board.SetStdoutIsCharDevice(tty);
  return true;
}

bool ReadPci(Section& root, VirtualBoard& board) {
  if (!root.Has("pci")) return true;
  Section s(root.At("pci"), "pci", root.Error());
  // Within a pci section, biosPresent defaults to true.
  bool present = true;
  if (!s.Check({"biosPresent"}) || !s.Bool("biosPresent", present)) return false;
  board.SetPciBiosPresent(present);
  return true;
}

bool ReadKcs(Section& root, VirtualBoard& board) {
  if (!root.Has("kcs")) return true;
  Section s(root.At("kcs"), "kcs", root.Error());
  // The KCS interface is added as soon as the section exists, even if a later key fails.
  KcsInterface& kcs = board.AddKcs();
  uint64_t delay = 0;
  bool writeDummyBytes = true;
  bool kernelDriver = false;
  unsigned ipmiDevice = 0;
  if (!s.Check({"responseDelayUs", "writeDummyBytes", "kernelDriver", "ipmiDevice", "faults"}) ||
      !s.Number("responseDelayUs", 0, kMaxDelayUs, delay) || !s.Bool("writeDummyBytes", writeDummyBytes) ||
      !s.Bool("kernelDriver", kernelDriver) || !s.Number("ipmiDevice", 0, kMaxIpmiDevice, ipmiDevice))
    return false;
  // ipmiDevice needs the kernel driver: {"ipmiDevice": 0} alone fails, even though 0 is the
  // default.
  if (s.Has("ipmiDevice") && !kernelDriver)
    return s.Fail("bad value for \"" + s.PathOf("ipmiDevice") + "\": needs \"kernelDriver\": true");
  // Registered before the SMBus section is read, whose SSIF driver refuses a /dev/ipmi number this
  // device already took.
  if (kernelDriver) board.AddKernelIpmiDevice(ipmiDevice);
  kcs.SetResponseDelayUs(delay);
  kcs.SetWriteDummyBytes(writeDummyBytes);
  if (!s.Has("faults")) return true;
  Section f(s.At("faults"), s.PathOf("faults"), s.Error());
  KcsFaults& faults = kcs.Faults();
  return f.Check({"ibfStuckAfterWrites", "errorAfterWriteBytes", "errorAtReadStart", "errorAfterReadBytes",
                  "abortNeverReads"}) &&
         f.Count("ibfStuckAfterWrites", faults.ibfStuckAfterWrites) &&
         f.Count("errorAfterWriteBytes", faults.errorAfterWriteBytes) &&
         f.Count("errorAtReadStart", faults.errorAtReadStart) &&
         f.Count("errorAfterReadBytes", faults.errorAfterReadBytes) &&
         f.Count("abortNeverReads", faults.abortNeverReads);
}

bool ReadBmc(Section& root, VirtualBoard& board) {
  if (!root.Has("bmc")) return true;
  Section s(root.At("bmc"), "bmc", root.Error());
  // The BMC is added before anything else in the section is read, so the ipmb builders and the
  // later smbus "bmc" entry find it.
  BmcController& bmc = board.AddBmc();
  // The section is read in this order: controller identity and faults, firmware, poller, then
  // bridge settings and IPMB devices.
  if (!s.Check({"deviceId", "faults", "bridge", "ipmb", "firmware", "poller"}) || !ReadController(s, bmc) ||
      !ReadFirmware(s, board, *bmc.Firmware(), bmc.Identity()) || !ReadPoller(s, bmc, board)) {
    return false;
  }
  if (s.Has("bridge")) {
    Section b(s.At("bridge"), s.PathOf("bridge"), s.Error());
    BridgeSettings& bridge = bmc.Bridge();
    if (!b.Check({"answerDelayUs", "strayAnswers", "strayAddress", "staleAnswers"}) ||
        !b.Number("answerDelayUs", 0, kMaxDelayUs, bridge.answerDelayUs) ||
        !b.Count("strayAnswers", bridge.strayAnswers) || !b.Byte("strayAddress", bridge.strayAddress) ||
        !b.Count("staleAnswers", bridge.staleAnswers)) {
      return false;
    }
  }
  // IPMB devices are built last, into this BMC's map.
  return BuildDevices(s, "ipmb", kIpmbTypes, board);
}

// The kernel's SSIF driver on an IPMI controller of the bus: it holds the
// controller's address and offers /dev/ipmiN in front of it.
bool ReadSsifDriver(Section& parent, VirtualBoard& board) {
  if (!parent.Has("ssif")) return true;
  Section s(parent.At("ssif"), parent.PathOf("ssif"), parent.Error());
  uint8_t address = MiniBmc::kAddress;
  unsigned ipmiDevice = 0;
  if (!s.Check({"address", "ipmiDevice"}) || !s.Byte("address", address) ||
      !s.Number("ipmiDevice", 0, kMaxIpmiDevice, ipmiDevice)) {
    return false;
  }
  // Needs the kernel SMBus device that "kernelDriver": true adds earlier in ReadSmbus.
  if (board.SmbusKernelDevice() == nullptr)
    return s.Fail("bad value for \"" + s.Path() + "\": needs \"kernelDriver\": true");
  // ReadSmbus calls this after BuildDevices, so the bus devices exist by now. Only a device of
  // type SmbusIpmiSlave at that address qualifies.
  auto* controller = board.SmbusDeviceAs<SmbusIpmiSlave>(address);
  if (controller == nullptr)
    return s.Fail("bad value for \"" + s.PathOf("address") + "\": no IPMI controller on the bus there");
  // Refused when the number already belongs to the KCS interface's kernel device, which ReadKcs
  // registered earlier.
  if (!board.AddSsifIpmiDevice(ipmiDevice, controller->Controller()))
    return s.Fail("bad value for \"" + s.PathOf("ipmiDevice") + "\": /dev/ipmi" + std::to_string(ipmiDevice) +
                  " is the KCS interface's");
  // The driver then holds the controller's address on the bus.
  board.SmbusKernelDevice()->HoldAddress(address);
  return true;
}

// The addresses other kernel drivers hold on the bus the kernel's SMBus device reaches.
bool ReadDriverAddresses(Section& s, VirtualBoard& board) {
  std::vector<uint8_t> addresses;
  if (!s.Bytes("driverAddresses", addresses)) return false;
  // An empty list needs no driver. The loop below reaches the kernel device only when there are
  // addresses.
  if (!addresses.empty() && board.SmbusKernelDevice() == nullptr) {
    return s.Fail("bad value for \"" + s.PathOf("driverAddresses") + "\": needs \"kernelDriver\": true");
  }
  for (const uint8_t address : addresses) board.SmbusKernelDevice()->HoldAddress(address);
  return true;
}

bool ReadSmbus(Section& root, VirtualBoard& board) {
  if (!root.Has("smbus")) return true;
  Section s(root.At("smbus"), "smbus", root.Error());
  SmbusHost& host = board.AddSmbusHost();
  SmbusPciFunction& pci = host.Pci();
  uint32_t classCode = SmbusPciFunction::kSmbusClassCode;
  uint16_t ioBase = 0;
  // hostConfig and the I/O base start from the PCI function's current registers, so absent keys
  // write back what is already there.
  uint8_t hostConfig = pci.Get(SmbusPciFunction::kRegHostConfig);
  uint64_t byteTime = SmbusHost::kDefaultByteTimeUs;
  bool smbAlert = false;
  bool kernelDriver = false;
  if (!s.Check({"classCode", "ioBaseRegister", "hostConfig", "readFails", "writeFails", "byteTimeUs",
                "smbAlert", "kernelDriver", "driverAddresses", "ssif", "faults", "devices"}) ||
      !s.Bool("kernelDriver", kernelDriver) || !s.Number("classCode", 0, 0xFFFFFF, classCode) ||
      !pci.ReadWord(SmbusPciFunction::kRegIoBase, ioBase) ||
      !s.Number("ioBaseRegister", 0, UINT16_MAX, ioBase) || !s.Byte("hostConfig", hostConfig) ||
      !s.Bool("readFails", pci.readFails) || !s.Bool("writeFails", pci.writeFails) ||
      !s.Number("byteTimeUs", 0, kMaxByteTimeUs, byteTime) || !s.Bool("smbAlert", smbAlert)) {
    return false;
  }
  // true raises SMBALERT on the host at start; false leaves the host as it is.
  if (smbAlert) host.RaiseSmbAlert();
  // The kernel device must exist before driverAddresses is read, because that list is refused
  // without it.
  if (kernelDriver) board.AddKernelSmbusDevice();
  if (!ReadDriverAddresses(s, board)) return false;
  pci.SetClassCode(classCode);
  pci.SetWord(SmbusPciFunction::kRegIoBase, ioBase);
  pci.Set(SmbusPciFunction::kRegHostConfig, hostConfig);
  host.SetByteTimeUs(byteTime);
  if (s.Has("faults")) {
    Section f(s.At("faults"), s.PathOf("faults"), s.Error());
    SmbusHostFaults& faults = host.Faults();
    if (!f.Check({"errorTransactions", "errorBits", "errorAtByte", "byteDoneStopsAfter", "ownershipHeld"}) ||
        !f.Count("errorTransactions", faults.errorTransactions) || !f.Byte("errorBits", faults.errorBits) ||
        !f.Number("errorAtByte", 0, UINT8_MAX, faults.errorAtByte) ||
        !f.Count("byteDoneStopsAfter", faults.byteDoneStopsAfter) ||
        !f.Bool("ownershipHeld", faults.ownershipHeld)) {
      return false;
    }
  }
  // SSIF is read after the devices so its address can name one of them.
  return BuildDevices(s, "devices", kSmbusTypes, board) && ReadSsifDriver(s, board);
}

bool ReadMemory(Section& root, VirtualBoard& board) {
  if (!root.Has("memory")) return true;
  const json& list = root.At("memory");
  if (!list.is_array()) return root.Fail("bad value for \"memory\": expected an array");
  for (size_t i = 0; i < list.size(); ++i) {
    // Entries are written to board memory in array order, and address defaults to 0.
    Section s(list[i], Element("memory", i), root.Error());
    uint64_t address = 0;
    std::vector<uint8_t> bytes;
    if (!s.Check({"address", "bytes"}) || !s.Number("address", 0, INT64_MAX, address) ||
        !s.Bytes("bytes", bytes)) {
      return false;
    }
    board.Memory().Write(address, bytes);
  }
  return true;
}

}  // namespace

std::unique_ptr<VirtualBoard> MakeBoard(std::string_view jsonText, std::string& error,
                                        const std::string& directory) {
  error.clear();
  // Parsed without exceptions: invalid text yields a discarded value instead of throwing.
  const json root = json::parse(jsonText, nullptr, false);
  if (root.is_discarded()) {
    ErrorPosition where;
    // A second, SAX pass only finds where the text stops being JSON.
    json::sax_parse(jsonText, &where, json::input_format_t::json, false);
    error = "not valid JSON (at character " + std::to_string(where.position) + ")";
    return nullptr;
  }
  auto board = std::make_unique<VirtualBoard>();
  board->SetDirectory(directory);
  // The root's path is empty, so child paths begin with the key itself, e.g. "smbus".
  Section s(root, "", error);
  if (!s.Check({"clock", "console", "pci", "kcs", "bmc", "smbus", "memory"})) return nullptr;
  // The BMC comes before its interfaces, which refer to it.
  if (!ReadClock(s, *board) || !ReadConsole(s, *board) || !ReadPci(s, *board) || !ReadBmc(s, *board) ||
      !ReadKcs(s, *board) || !ReadSmbus(s, *board) || !ReadMemory(s, *board)) {
    // Any reader's failure discards the partly built board, and error then holds the first
    // message.
    return nullptr;
  }
  return board;
}

std::unique_ptr<VirtualBoard> LoadBoardFile(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot read board file \"" + path + "\"";
    return nullptr;
  }
  std::ostringstream text;
  text << file.rdbuf();
  // Relative file names resolve next to the board file. parent_path of a bare "b.json" is empty,
  // so names are then used as given.
  auto board = MakeBoard(text.str(), error, std::filesystem::path(path).parent_path().string());
  // The file name prefixes the message, e.g. board file "b.json": unknown key "bmc.x".
  if (board == nullptr) error = "board file \"" + path + "\": " + error;
  return board;
}

std::unique_ptr<VirtualBoard> LoadBoardOption(const std::string& path, std::string& error) {
  // An empty path builds the board from kDefaultBoardJson instead of reading a file.
  return path.empty() ? MakeBoard(kDefaultBoardJson, error) : LoadBoardFile(path, error);
}

}  // namespace sim
