// The update property over generated runs of tolvanex-sim: every seed draws
// a controller kind (a BMC on KCS, a hot-swap controller or a "VSC" behind the
// BMC, a hot-swap controller on the SMBus, the controller of an EFS area, a
// mini BMC, the thermal poller), an image of any shape for it, the firmware
// its flash holds, a flow (the options, the answers to the questions) and,
// for about half the seeds, faults of the board. Whatever was drawn, a run
// that reports success leaves every area it was asked for equal to the image
// in the controller's flash, and no run changes a byte outside those areas.
// Where the seed knows how a run without faults must end (a valid update
// succeeds, an invalid request fails), the run ends so.
// TOLVANEX_FAULT_SEEDS=FIRST:COUNT picks the seeds, as for the fault schedules.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "flash.h"
#include "hex_fixture.h"
#include "moxi_fixture.h"
#include "property_images.h"
#include "property_run.h"
#include "seeded_random.h"
#include "smbios_fixture.h"

namespace {

using hexfix::Bytes;
using prop::Area;
using prop::Expectation;
using prop::Firmware;
using prop::FlashUnit;
using prop::Range;
using prop::Ranges;
using prop::Scenario;
using Outcome = Expectation::Outcome;

constexpr uint8_t kBmc = 0x20, kHsc = 0xC0, kHsc2 = 0xC2, kEfsHolder = 0x24;
constexpr const char* kImageFile = "update.hex";
constexpr const char* kLogFile = "errors.log";
constexpr uint16_t kDefaultFirmwareMajor = 1, kDefaultFirmwareMinor = 0x20;  // the board's Get Device ID

std::string Hex(unsigned value) {
  char text[12];
  std::snprintf(text, sizeof text, "\"0x%02X\"", value);
  return text;
}

// The command line's spelling of an option: any of its forms, now and then in capitals.
std::string Spelled(SeededRandom& random, const std::string& option) {
  static const std::vector<std::vector<std::string>> kForms = {
      {"-upload", "-u", "/upload", "/u"},
      {"-verify", "-v", "/verify"},
      {"-boot", "-b", "/b"},
      {"-op", "-o", "/op"},
      {"-pia", "/pia"},
      {"-efs", "/efs"},
      {"-primary", "-p", "/primary"},
      {"-secondary", "-s", "/s"},
      {"-postverify", "-pv", "/pv"},
      {"-ni", "/ni"},
      {"-dirhsc", "/dirhsc"},
      {"-nodownrev", "/nodownrev"},
      {"-noverify", "/noverify"},
      {"-restartboot", "/restartboot"},
      {"-setdef", "/setdef"},
      {"-nopc", "/nopc"},
      {"-noexit", "/noexit"},
      {"-nodegrade", "/nodegrade"},
      {"-bysegment", "/bysegment"},
  };
  for (const auto& forms : kForms) {
    if (std::find(forms.begin(), forms.end(), option) == forms.end()) continue;
    std::string word = random.OneOf(forms);
    if (random.Percent(10)) std::transform(word.begin(), word.end(), word.begin(), ::toupper);
    return word;
  }
  return option;
}

// Faults of a board as its file's keys, drawn from the seed, with what was
// armed noted for the message.
class FaultDraw {
 public:
  FaultDraw(SeededRandom& random, std::string& notes) : random_(random), notes_(notes) {}

  // A trigger of requests counted per command: one, or a run of them.
  std::string Requests(uint32_t within, uint32_t longest = 1) {
    const uint32_t first = random_.Between(1, within), count = random_.Between(1, longest);
    std::string list = "[";
    for (uint32_t n = 0; n < count; ++n) list += (n ? ", " : "") + std::to_string(first + n);
    return list + "]";
  }

  // A controller's "firmware.faults". Write lies only where a verify follows.
  // Every number is drawn in a statement of its own: the order of the draws
  // is the seed's, whatever the compiler.
  std::string Firmware(bool lies, bool segmentRegister, bool direct, bool vsc) {
    std::vector<std::string> keys;
    // A fault striking the requests of a trigger, with further keys of its own.
    const auto trigger = [&](uint32_t percent, const char* key, uint32_t within, uint32_t longest,
                             const std::function<std::string()>& more) {
      if (!random_.Percent(percent)) return;
      const std::string requests = Requests(within, longest);
      const std::string rest = more ? more() : std::string();
      keys.push_back("\"" + std::string(key) + "\": {\"requests\": " + requests + rest + "}");
    };
    const auto code = [this](const char* one, const char* other) {
      return [this, one, other] { return std::string(", \"code\": ") + (random_.Percent(50) ? one : other); };
    };
    trigger(30, "refuseWrite", 80, 6, code("255", "204"));
    trigger(25, "shortRead", 80, 1, [&] { return ", \"bytes\": " + std::to_string(random_.Between(0, 15)); });
    trigger(12, "readOutOfRange", 80, 1, nullptr);
    if (lies) {
      trigger(35, "writeLie", 80, 1, [&] {
        const std::string kind = random_.Percent(50) ? "drop" : "corrupt";
        return ", \"kind\": \"" + kind + "\", \"seed\": " + std::to_string(random_.Between(1, 1000));
      });
    }
    if (segmentRegister) trigger(12, "refuseSetSegment", 6, 1, code("193", "255"));
    trigger(8, "neverEnter", 2, 1, nullptr);
    trigger(8, "neverLeave", 2, 6, nullptr);
    trigger(10, "wrongChecksum", 2, 1, nullptr);
    if (random_.Percent(8)) keys.push_back("\"restoreNeverCompletes\": true");
    if (direct) {
      trigger(35, "hangWriteData", 60, 12, nullptr);
      trigger(12, "hangSetSegment", 6, 1, nullptr);
    }
    if (vsc && random_.Percent(25))
      keys.push_back("\"lockFails\": {\"times\": " + std::to_string(random_.Between(1, 8)) + "}");
    return Object(keys);
  }

  // Latencies of entering and leaving transfer mode: within what the program
  // waits, or now and then beyond it.
  std::string Latencies(bool faulty) {
    const uint32_t enter =
        faulty && random_.Percent(10) ? random_.Between(4000, 9000) : random_.Between(0, 3000);
    const uint32_t exit =
        faulty && random_.Percent(10) ? random_.Between(20000, 60000) : random_.Between(0, 4000);
    return "\"enterLatencyMs\": " + std::to_string(enter) + ", \"exitLatencyMs\": " + std::to_string(exit);
  }

  // A controller's "faults" (its IPMI answers).
  std::string Answers() {
    std::vector<std::string> keys;
    if (random_.Percent(20)) keys.push_back("\"busyAnswers\": " + std::to_string(random_.Between(1, 3)));
    if (random_.Percent(15)) keys.push_back("\"silentRequests\": " + std::to_string(random_.Between(1, 2)));
    if (random_.Percent(10)) keys.push_back("\"wrongCommandAnswers\": 1");
    return Object(keys);
  }

  std::string Bridge() {
    std::vector<std::string> keys;
    if (random_.Percent(15)) keys.push_back("\"staleAnswers\": " + std::to_string(random_.Between(1, 3)));
    if (random_.Percent(10)) keys.push_back("\"strayAnswers\": " + std::to_string(random_.Between(1, 2)));
    return Object(keys);
  }

  std::string Kcs() {
    std::vector<std::string> keys;
    if (random_.Percent(10)) keys.push_back("\"errorAtReadStart\": " + std::to_string(random_.Between(1, 2)));
    return "{\"faults\": " + Object(keys) + "}";
  }

  // The keys of a direct HSC device beside its firmware: busy times, stale results, a hang at start.
  std::string DirectHsc() {
    const uint32_t busyMs = random_.Between(0, 60);
    const uint32_t stale = random_.Percent(20) ? random_.Between(1, 2) : 0;
    std::string keys =
        "\"busyMs\": " + std::to_string(busyMs) + ", \"staleResults\": " + std::to_string(stale);
    if (random_.Percent(10)) keys += ", \"hungAtStart\": true";
    if (random_.Percent(10))
      keys += ", \"busFaults\": {\"noAck\": " + std::to_string(random_.Between(1, 3)) + "}";
    return keys;
  }

  std::string SmbusHost() {
    if (!random_.Percent(15)) return "{}";
    const uint32_t transactions = random_.Between(1, 3);
    const uint32_t bits = 0x04u << random_.Between(0, 2);
    const uint32_t atByte = random_.Between(0, 36);
    return "{\"errorTransactions\": " + std::to_string(transactions) +
           ", \"errorBits\": " + std::to_string(bits) + ", \"errorAtByte\": " + std::to_string(atByte) + "}";
  }

  std::string Object(const std::vector<std::string>& keys) {
    std::string text = "{";
    for (size_t i = 0; i < keys.size(); ++i) text += (i ? ", " : "") + keys[i];
    text += "}";
    if (keys.empty()) return text;
    notes_ += text + "; ";
    return text;
  }

 private:
  SeededRandom& random_;
  std::string& notes_;
};

// What every generated run keeps: the seed's numbers, the scenario it builds
// and the faults it draws for about half the seeds.
class RunDraw {
 protected:
  explicit RunDraw(SeededRandom& random) : random_(random), faults_(random, scenario_.notes) {
    faulty_ = random_.Percent(45);
  }

  void Note(const std::string& text) { scenario_.notes += text + "; "; }

  // A request the program must refuse, whatever the board does.
  void Refused(const std::string& why, int status = 0) {
    scenario_.ExpectFailure(why, status);
    Note("refused: " + why);
  }

  // The command line's words in an order of the seed's.
  void Shuffle(std::vector<std::string>& words) {
    for (size_t i = words.size(); i > 1; --i)
      std::swap(words[i - 1], words[random_.Between(0, static_cast<uint32_t>(i - 1))]);
  }

  Scenario Finish() {
    scenario_.WriteFlashFiles();
    scenario_.notes = std::string(faulty_ ? "faults: " : "no faults; ") + scenario_.notes;
    return std::move(scenario_);
  }

  SeededRandom& random_;
  Scenario scenario_;
  FaultDraw faults_;
  bool faulty_ = false;
};

// ---------------------------------------------------------------------------
// Area updates and the segment-by-segment update.

enum class Kind { Bmc, Bridged, Vsc, Direct, Efs };

// A controller with flash on the generated board.
struct Device {
  uint8_t address = 0;
  FlashUnit* unit = nullptr;
  std::optional<Firmware> installed;  // none: its flash holds no firmware
  bool segmentRegister = true;
  std::string firmwareKeys;  // further keys of its "firmware" section
  std::string answers = "{}";
  std::string directKeys;  // a direct HSC's keys beside its firmware
};

struct Flow {
  bool ni = true;
  bool upload = true;  // else verify
  bool askAction = false;
  std::vector<std::string> areaWords;
  bool boot = false, op = false, pia = false, efs = false;
  bool secondary = false;  // else primary
  bool askTarget = false;
  bool postVerify = false, noVerify = false, restartBoot = false, setDef = false;
  bool noDownRev = false, noPc = false, noExit = false, noDegrade = false;
  bool dirHsc = false;
  bool bySegment = false;
  std::string address;  // the -address= value, empty for none
  bool errLog = false;
  bool confirm = true;
  std::vector<char> segmentKeys;  // 'y', 'n', or 'e' for ESC
  std::vector<std::string> extraWords;
  bool withImage = true;
  bool action = true;  // an action goes on the command line or is asked for

  // The console keys of the questions the run asks, in their order.
  std::string Keys() const {
    std::string keys;
    if (askAction) keys += upload ? 'u' : 'v';
    if (bySegment) {
      for (const char k : segmentKeys) keys += k == 'e' ? std::string("\\\\e") : std::string(1, k);
      return keys;
    }
    if (askTarget) keys += secondary ? 's' : 'p';
    if (upload && !ni) keys += confirm ? 'y' : 'n';
    return keys;
  }
};

class AreaRun : RunDraw {
 public:
  AreaRun(SeededRandom& random, Kind kind) : RunDraw(random), kind_(kind) {}

  Scenario Draw() {
    lastSegment_ = static_cast<uint16_t>(random_.Between(1, 4));
    segmentMode_ = kind_ != Kind::Efs && random_.Percent(20);
    DrawImage();
    DrawBoard();
    DrawFlow();
    Invalidate();
    imageText_ = prop::ImageText(image_, random_);
    FillHoles();
    Predict();
    Compose();
    return Finish();
  }

 private:
  bool Direct() const { return kind_ == Kind::Direct; }
  bool Bridged() const { return kind_ == Kind::Bridged || kind_ == Kind::Vsc; }

  // The versions of an image: majors below 0x80, where the controllers report them.
  void DrawVersions(Firmware& fw) {
    for (prop::AreaPlan& area : fw.areas) {
      area.major = static_cast<uint16_t>(random_.Between(1, 0x20));
      area.minor = static_cast<uint16_t>(random_.Between(0, 0x60));
    }
  }

  // The segment mode writes each segment from its lowest byte of data to its
  // highest: its images keep their data close together, or the runs grow long.
  static bool Compact(const Firmware& fw) {
    constexpr uint32_t kLongestSpan = 0x1000;
    uint32_t low = 0, high = 0;
    for (const auto& [address, byte] : prop::ByteMap(fw)) {
      if (address >> 16 != low >> 16 || address < low) low = address;
      high = address;
      if (high - low >= kLongestSpan) return false;
    }
    return true;
  }

  void DrawImage() {
    for (int attempt = 0; attempt < 40; ++attempt) {
      DrawLayout();
      if (!segmentMode_ || Compact(image_)) break;
    }
    segmentMode_ = segmentMode_ && Compact(image_);
    image_.salt = static_cast<uint8_t>(random_.Between(0, 255));
    DrawVersions(image_);
    for (const Area area : {Area::Boot, Area::Op}) {
      if (image_[area].present && random_.Percent(30)) prop::DrawRegions(random_, image_[area]);
    }
    // A chip erase is told by the Boot Block's checksum, which starts at an even offset.
    image_.chipErase = image_[Area::Boot].present && image_[Area::Op].present &&
                       image_[Area::Boot].range.first % 2 == 0 && random_.Percent(25);
    if (random_.Percent(25)) DrawGap();
    if (random_.Percent(30)) image_.extras = Outside(image_, random_.Between(1, 2));
    if (segmentMode_ && !Compact(image_)) image_.extras.clear();
  }

  void DrawLayout() {
    switch (kind_) {
      case Kind::Bmc:
        image_ = prop::DrawLayout(random_, lastSegment_, {Area::Boot, Area::Op, Area::Pia});
        image_.secondary = random_.Percent(30) ? kBmc : 0;
        break;
      case Kind::Bridged:
      case Kind::Vsc:
      case Kind::Direct:
        image_ = prop::DrawLayout(random_, lastSegment_, {Area::Boot, Area::Op});
        image_.acronym = kind_ == Kind::Vsc ? "VSC" : "HSC";
        image_.primary = kHsc;
        image_.secondary = random_.Percent(75) ? kHsc2 : 0;
        break;
      case Kind::Efs:
        // The EFS area alone, for the BMC or a controller behind it, or inside a BMC image.
        if (random_.Percent(40)) {
          image_ = prop::DrawLayout(random_, lastSegment_, {Area::Boot, Area::Op, Area::Pia, Area::Efs});
        } else {
          image_ = prop::DrawLayout(random_, lastSegment_, {Area::Efs});
          image_.efsAddress = random_.Percent(50) ? kBmc : kEfsHolder;
        }
        break;
    }
  }

  // A stretch of an area the image holds no data for, away from its block.
  void DrawGap() {
    std::vector<Area> present;
    for (const Area a : prop::kAreas) {
      if (image_[a].present) present.push_back(a);
    }
    const prop::AreaPlan& area = image_[random_.OneOf(present)];
    const uint32_t length = random_.Between(1, 0x40);
    const uint32_t first = random_.Between(area.range.first, area.range.last);
    const Range gap{first, std::min(area.range.last, first + length - 1)};
    for (const Area a : prop::kAreas) {
      const prop::AreaPlan& p = image_[a];
      if (p.present && gap.first <= p.block + 112 && p.block <= gap.last) return;
    }
    image_.gaps.push_back(gap);
  }

  // Ranges of the flash outside every area of `fw` (and of the image), for data of their own.
  Ranges Outside(const Firmware& fw, uint32_t count) {
    Ranges ranges;
    for (uint32_t attempt = 0; attempt < 40 && ranges.size() < count; ++attempt) {
      const uint32_t length = random_.Between(16, 0x100);
      const uint32_t first = random_.Between(0, (uint32_t{lastSegment_} + 1) * 0x10000 - length);
      const Range r{first, first + length - 1};
      bool clear = true;
      for (const Firmware* f : std::initializer_list<const Firmware*>{&fw, &image_}) {
        for (const prop::AreaPlan& a : f->areas) {
          if (a.present && r.first <= a.range.last + 0x80 && a.range.first <= r.last + 0x80) clear = false;
        }
      }
      if (clear) ranges.push_back(r);
    }
    return ranges;
  }

  // The firmware a controller runs: the image's areas at the same places,
  // other bytes and versions, now and then another platform.
  Firmware Older(const Firmware& image) {
    Firmware fw = image;
    fw.salt = static_cast<uint8_t>(image.salt ^ 0x5A);
    fw.chipErase = false;
    fw.gaps.clear();
    fw.extras = Outside(image, random_.Between(0, 3));
    for (prop::AreaPlan& area : fw.areas) {
      area.regions.clear();
      area.reversed = false;
      // Mostly older in both parts; now and then newer in one.
      if (random_.Percent(12)) {
        if (random_.Percent(50)) {
          ++area.major;
        } else {
          area.minor = static_cast<uint16_t>(area.minor + random_.Between(1, 4));
        }
      } else {
        if (area.major > 1 && random_.Percent(30)) --area.major;
        area.minor = static_cast<uint16_t>(random_.Between(0, area.minor));
      }
    }
    return fw;
  }

  // What a controller holds: an older firmware, the image itself, or nothing.
  std::optional<Firmware> DrawInstalled(const Firmware& image) {
    const uint32_t pick = random_.Between(0, 99);
    if (pick < 6) return std::nullopt;
    if (pick < 24) return image;
    return Older(image);
  }

  Device& AddDevice(uint8_t address, const std::string& name, const std::string& file) {
    Device device;
    device.address = address;
    device.unit = &scenario_.AddFlash(name, file, lastSegment_);
    devices_.push_back(device);
    return devices_.back();
  }

  Device* Find(uint8_t address) { return const_cast<Device*>(std::as_const(*this).Find(address)); }
  const Device* Find(uint8_t address) const {
    for (const Device& d : devices_) {
      if (d.address == address) return &d;
    }
    return nullptr;
  }

  void DrawBoard() {
    // The BMC's own firmware where the image is another controller's.
    const auto ownBmc = [&] {
      Firmware bmc = prop::DrawLayout(random_, lastSegment_, {Area::Boot, Area::Op, Area::Pia});
      DrawVersions(bmc);
      return bmc;
    };
    switch (kind_) {
      case Kind::Bmc:
        AddDevice(kBmc, "BMC", "bmc-flash.hex").installed = DrawInstalled(image_);
        break;
      case Kind::Bridged:
      case Kind::Vsc:
        AddDevice(kBmc, "BMC", "bmc-flash.hex").installed = ownBmc();
        AddDevice(kHsc, "controller at C0", "c0-flash.hex").installed = DrawInstalled(image_);
        AddDevice(kHsc2, "controller at C2", "c2-flash.hex").installed = DrawInstalled(image_);
        break;
      case Kind::Direct:
        AddDevice(kHsc, "HSC at C0", "c0-flash.hex").installed = DrawInstalled(image_);
        AddDevice(kHsc2, "HSC at C2", "c2-flash.hex").installed = DrawInstalled(image_);
        break;
      case Kind::Efs:
        if (image_[Area::Boot].present || image_.efsAddress == kBmc) {
          AddDevice(kBmc, "BMC", "bmc-flash.hex").installed = DrawInstalled(image_);
        } else {
          AddDevice(kBmc, "BMC", "bmc-flash.hex").installed = ownBmc();
          AddDevice(kEfsHolder, "controller at 24", "24-flash.hex").installed = DrawInstalled(image_);
        }
        break;
    }
    for (Device& d : devices_) {
      if (d.installed && random_.Percent(10)) {
        d.installed->platform = "OTHERPLT";
        Note("the controller at " + Hex(d.address) + " runs another platform's firmware");
      }
      if (d.installed && d.installed->areas[static_cast<size_t>(Area::Pia)].present && random_.Percent(6)) {
        d.installed->platformGroup = 7;
        Note("the BMC's PIA names another platform group");
      }
      if (d.installed) prop::Place(*d.installed, d.unit->before);
      // Now and then a controller without a segment register: it refuses every selection.
      d.segmentRegister = d.address == kBmc || !random_.Percent(15);
      if (!d.segmentRegister) Note("the controller at " + Hex(d.address) + " has no segment register");
    }
    productId_ = random_.Percent(8) ? 0x4321 : image_.platformId;
    biosMatches_ = !random_.Percent(8);
    if (productId_ != image_.platformId) Note("the BMC reports another product ID");
    if (!biosMatches_) Note("the BIOS version names another platform");
    for (const Device& d : devices_) {
      if (!d.installed) Note("the controller at " + Hex(d.address) + " holds no firmware");
    }
    platformChanged_ = random_.Percent(20);
    for (Device& d : devices_) {
      const bool target = !(Bridged() && d.address == kBmc) &&
                          !(kind_ == Kind::Efs && d.address == kBmc && Find(kEfsHolder) != nullptr);
      d.firmwareKeys = faults_.Latencies(faulty_ && target);
      if (faulty_ && target && !Direct()) d.answers = faults_.Answers();
      if (Direct()) d.directKeys = faulty_ ? faults_.DirectHsc() : "\"busyMs\": 20";
    }
  }

  void DrawAreaWords() {
    switch (kind_) {
      case Kind::Bmc:
        flow_.areaWords =
            random_.OneOf<std::vector<std::string>>({{"-b"}, {"-op"}, {"-pia"}, {"-op", "-pia"}});
        break;
      case Kind::Bridged:
      case Kind::Vsc:
        flow_.areaWords = random_.OneOf<std::vector<std::string>>({{"-b"}, {"-op"}, {"-op"}});
        break;
      case Kind::Direct:
        flow_.areaWords = {"-op"};
        break;
      case Kind::Efs:
        flow_.areaWords = {"-efs"};
        break;
    }
    for (const std::string& word : flow_.areaWords) {
      flow_.boot = flow_.boot || word == "-b";
      flow_.op = flow_.op || word == "-b" || word == "-op";
      flow_.pia = flow_.pia || word == "-b" || word == "-op" || word == "-pia";
      flow_.efs = flow_.efs || word == "-efs";
    }
  }

  void DrawFlow() {
    flow_.dirHsc = Direct();
    flow_.bySegment = segmentMode_;
    flow_.upload = random_.Percent(72);
    // Without the platform check a controller without a segment register is
    // written before anything of it is read.
    const bool someLackRegister =
        std::any_of(devices_.begin(), devices_.end(), [](const Device& d) { return !d.segmentRegister; });
    flow_.noPc = random_.Percent(someLackRegister ? 45 : 20);
    flow_.noExit = random_.Percent(8);
    if (flow_.bySegment) {
      flow_.ni = false;
      flow_.askAction = random_.Percent(20);
      flow_.secondary = Direct() && random_.Percent(30);
      if (Direct() && random_.Percent(40)) flow_.address = random_.Percent(50) ? "C0" : "C2";
      if (Bridged()) flow_.address = random_.Percent(70) ? "C0" : "C2";
      if (kind_ == Kind::Bmc && random_.Percent(30)) flow_.address = "20";
      flow_.errLog = true;
      return;
    }
    DrawAreaWords();
    flow_.ni = random_.Percent(75);
    flow_.askAction = !flow_.ni && random_.Percent(25);
    flow_.secondary = image_[Area::Boot].present && image_.secondary != 0 && random_.Percent(25);
    flow_.askTarget = !flow_.ni && image_[Area::Boot].present && image_.secondary != 0 && random_.Percent(30);
    flow_.postVerify = kind_ != Kind::Efs && random_.Percent(25);
    flow_.noVerify = flow_.upload && !flow_.askAction && random_.Percent(15);
    flow_.restartBoot = !Direct() && random_.Percent(15);
    flow_.setDef = random_.Percent(10);
    flow_.noDownRev = random_.Percent(20);
    flow_.noDegrade = random_.Percent(10);
    flow_.errLog = !flow_.ni || random_.Percent(30);
    flow_.confirm = random_.Percent(85);
  }

  // Now and then a request the program must refuse, whatever the board does.
  void Invalidate() {
    if (flow_.bySegment) {
      if (random_.Percent(4)) {
        flow_.ni = true;
        Invalid("-bysegment with -ni", 1);
      }
      return;
    }
    if (!random_.Percent(16)) return;
    switch (random_.Between(0, 10)) {
      case 0:
        if (flow_.askAction) break;
        flow_.extraWords.push_back(flow_.upload ? "-verify" : "-upload");
        return Invalid("-upload with -verify", 1);
      case 1:
        if (flow_.upload) break;
        flow_.extraWords.push_back("-noverify");
        return Invalid("-noverify without -upload", 1);
      case 2:
        flow_.extraWords.push_back(flow_.secondary ? "-primary" : "-secondary");
        flow_.askTarget = false;
        return Invalid("-primary with -secondary", 1);
      case 3:
      case 4:
        if (kind_ == Kind::Direct) break;
        // Restoring the defaults belongs to an update: without an image there is nothing to run.
        flow_ = Flow();
        flow_.setDef = true;
        flow_.withImage = false;
        flow_.action = false;
        flow_.address = Bridged() ? "C0" : random_.Percent(50) ? "20" : "";
        return Invalid("-setdef without an image", 1);
      case 5:
        flow_.withImage = false;
        flow_.ni = true;
        flow_.askAction = flow_.askTarget = false;
        flow_.errLog = false;
        return Invalid("-ni without an image", 1);
      case 6:
        flow_.extraWords.push_back(flow_.efs ? "-op" : "-efs");
        return Invalid("-efs with another area", 1);
      default:
        break;
    }
    Reverse();
  }

  void Invalid(const std::string& why, int status) {
    invalid_ = why;
    // With a log the status is the earliest error, which may be another.
    Refused(why, flow_.errLog ? 0 : status);
  }

  // An information block whose end lies before its start, for an area the run selects.
  void Reverse() {
    std::vector<Area> candidates;
    for (const Area a : prop::kAreas) {
      const prop::AreaPlan& p = image_[a];
      if (p.present && Selected(a) && p.regions.empty() && p.range.first >= 0x40 &&
          !(a == Area::Boot && image_.chipErase)) {
        candidates.push_back(a);
      }
    }
    if (candidates.empty()) return;
    const Area area = random_.OneOf(candidates);
    image_[area].reversed = true;
    scenario_.ExpectFailure(std::string("the ") + prop::Name(area) + " block's end lies before its start");
  }

  bool Flag(Area area) const {
    const bool flags[] = {flow_.boot, flow_.op, flow_.pia, flow_.efs};
    return flags[static_cast<size_t>(area)];
  }

  bool Selected(Area area) const { return Flag(area) && image_[area].present; }

  uint8_t Address() const {
    if (flow_.bySegment) {
      // Without -address= a direct HSC is the one at C0, -secondary or not.
      if (Direct() && !flow_.address.empty() && flow_.secondary) return kHsc2;
      if (!flow_.address.empty()) return static_cast<uint8_t>(std::stoul(flow_.address, nullptr, 16));
      return Direct() ? kHsc : kBmc;
    }
    if (!flow_.boot && !flow_.op && flow_.pia) return kBmc;
    if (!flow_.secondary && image_[Area::Boot].present) return image_.primary;
    if (image_[Area::Boot].present) return image_.secondary;
    if (image_[Area::Efs].present && flow_.efs) return image_.efsAddress;
    return 0;
  }

  // Where a region map leaves holes in an area the controller mostly holds
  // the image's bytes already (they are kept, not written): the verify finds
  // them as they should be.
  void FillHoles() {
    const std::map<uint32_t, uint8_t> bytes = prop::ByteMap(image_);
    const auto imageByte = [&](uint32_t a) {
      const auto it = bytes.find(a);
      return it == bytes.end() ? uint8_t{0xFF} : it->second;
    };
    for (const Area area : {Area::Boot, Area::Op}) {
      const prop::AreaPlan& plan = image_[area];
      if (plan.regions.empty() || !random_.Percent(60)) continue;
      const Ranges written = plan.Upload();
      for (Device& d : devices_) {
        if (!d.installed) continue;
        // The controller's own blocks stay whole.
        Ranges kept = written;
        for (const Area a : prop::kAreas) {
          if ((*d.installed)[a].present) kept.push_back(prop::BlockSpan((*d.installed)[a], a));
        }
        for (uint32_t a = plan.range.first; a <= plan.range.last; ++a) {
          if (prop::Covers(kept, a)) continue;
          const uint8_t byte = imageByte(a);
          d.unit->before.Write(a, std::span(&byte, 1));
        }
      }
    }
  }

  // ---- what the run may change, what a success leaves, and how a run without faults ends

  void Predict() {
    if (!flow_.withImage) return;
    // A region of no bytes would end before it starts: the image is refused.
    for (const Area area : {Area::Boot, Area::Op}) {
      for (const prop::Region& r : image_[area].regions) {
        if (r.size == 0) scenario_.ExpectFailure("a region line of no bytes in the image's region map");
      }
    }
    if (flow_.bySegment) return PredictSegments();
    const uint8_t address = Address();
    Device* target = Find(address);
    Device* bmc = Find(kBmc);
    const bool verifies = !flow_.upload || (flow_.upload && (!flow_.noVerify || flow_.postVerify));
    const auto unitOf = [&](Area area) { return area == Area::Pia ? bmc : target; };
    const bool eraseApplies = flow_.upload && image_.chipErase && image_[Area::Boot].present &&
                              image_[Area::Op].present && (flow_.boot || flow_.op);
    for (const Area area : prop::kAreas) {
      Device* device = unitOf(area);
      if (!Selected(area) || device == nullptr) continue;
      const Ranges written = flow_.upload ? image_[area].Upload() : Ranges{};
      Add(device->unit->mayChange, written);
      if (flow_.upload) Add(device->unit->mayChange, image_[area].Verify());
      Add(device->unit->mustEqual, verifies ? image_[area].Verify() : written);
    }
    if (eraseApplies && target != nullptr) {
      for (const Area area : {Area::Boot, Area::Op}) {
        Add(target->unit->mayChange, image_[area].Upload());
        Add(target->unit->mayChange, image_[area].Verify());
        Add(target->unit->forcedByErase, verifies ? image_[area].Verify() : image_[area].Upload());
      }
      if (flow_.postVerify) Note("a chip erase with -postverify");
    }
    for (Device& d : devices_) d.unit->image.LoadHexText(imageText_, scratch_);
    NotePostVerify(target);
    if (!invalid_.empty()) return;
    // A controller that cannot select a segment cannot take or give what lies
    // above segment 0; an HSC on the SMBus takes the refusal of a selection for
    // a failed exchange, segment 0 too.
    if (target != nullptr && !target->segmentRegister) {
      if (Direct()) {
        if (flow_.postVerify) return;
        scenario_.ExpectFailure("an HSC on the SMBus without a segment register refuses every selection");
      } else if (AboveSegmentZero(eraseApplies)) {
        scenario_.ExpectFailure("the controller has no segment register and the areas lie above segment 0");
      } else if (flow_.upload && !flow_.noPc && !flow_.postVerify && BootBlockAboveSegmentZero()) {
        scenario_.ExpectFailure("the platform check reads a controller that has no segment register");
      }
    }
    if (faulty_ || scenario_.expect.outcome == Outcome::Failure) return;
    Expect(address, target, bmc, verifies, eraseApplies);
  }

  bool AboveSegmentZero(bool eraseApplies) const {
    for (const Area area : prop::kAreas) {
      const bool needed = Selected(area) || (eraseApplies && (area == Area::Boot || area == Area::Op));
      if (!needed || area == Area::Pia) continue;
      Ranges ranges = image_[area].Verify();
      if (flow_.upload) Add(ranges, image_[area].Upload());
      for (const Range& r : ranges) {
        if (r.last >= 0x10000) return true;
      }
    }
    return false;
  }

  // Whether the controller's Boot Block, which the platform check reads from
  // the area's start on, reaches above segment 0.
  bool BootBlockAboveSegmentZero() const {
    const prop::AreaPlan& boot = image_[Area::Boot];
    return boot.present && prop::BlockSpan(boot, Area::Boot).last >= 0x10000;
  }

  void NotePostVerify(const Device* target) {
    if (!flow_.postVerify) return;
    bool above = false;
    for (const Area area : prop::kAreas) {
      for (const Range& r : image_[area].Verify()) above = above || (Selected(area) && r.last >= 0x10000);
    }
    if (above) Note("-postverify with areas above segment 0");
    if (flow_.upload && target != nullptr && (target->address == kBmc || Selected(Area::Pia)))
      Note("-postverify on the BMC");
  }

  static void Add(Ranges& to, const Ranges& ranges) { to.insert(to.end(), ranges.begin(), ranges.end()); }

  void Fails(const std::string& why) { scenario_.ExpectFailure(why); }

  // The controller's flash as a run without faults leaves it: the model of the update.
  std::unique_ptr<sim::FlashStore> Copy(const FlashUnit& unit) {
    auto copy = std::make_unique<sim::FlashStore>(unit.before.LastSegment());
    copy->LoadHexText(unit.before.ToHex(), scratch_);
    return copy;
  }

  static void Write(sim::FlashStore& flash, const sim::FlashStore& image, const Range& range) {
    for (uint64_t a = range.first; a <= range.last; ++a) {
      const uint8_t byte = image.At(static_cast<uint32_t>(a));
      flash.Write(static_cast<uint32_t>(a), std::span(&byte, 1));
    }
  }

  static bool Holds(const sim::FlashStore& flash, const sim::FlashStore& image, const Range& range) {
    for (uint64_t a = range.first; a <= range.last; ++a) {
      if (flash.At(static_cast<uint32_t>(a)) != image.At(static_cast<uint32_t>(a))) return false;
    }
    return true;
  }

  struct Version {
    bool known = false;
    unsigned major = 0, minor = 0;
  };

  // The version the controller reports for an area before the update.
  Version Current(Area area, const Device& target, bool piaRead, bool efsRead) const {
    const std::optional<Firmware>& fw = target.installed;
    const auto of = [](const prop::AreaPlan& p) { return Version{true, p.major & 0xFFu, p.minor & 0xFFu}; };
    const auto running = [&](Area a, Version fallback) {
      return fw && (*fw)[a].present ? of((*fw)[a]) : fallback;
    };
    const Version configured{true, kDefaultFirmwareMajor, kDefaultFirmwareMinor};
    switch (area) {
      case Area::Boot:
        // The BMC says its Boot Block's version; another controller only what it runs.
        return target.address == kBmc ? running(Area::Boot, Version{true, 1, 5})
                                      : running(Area::Op, configured);
      case Area::Op:
        return running(Area::Op, configured);
      case Area::Pia: {
        const Device* bmc = Find(kBmc);
        return piaRead && bmc->installed ? of((*bmc->installed)[Area::Pia]) : Version{};
      }
      case Area::Efs:
        break;
    }
    return efsRead ? Version{true, (*fw)[Area::Efs].major, (*fw)[Area::Efs].minor} : Version{};
  }

  bool BootPlatformFits(const Device& target) const {
    if (!target.installed || !(*target.installed)[Area::Boot].present) return false;
    const bool bmcWithPia = image_.acronym == "BMC" && image_.primary == kBmc && image_[Area::Pia].present;
    if (bmcWithPia && image_[Area::Pia].version == 2) return biosMatches_;
    if (bmcWithPia && image_[Area::Pia].version == 3) return productId_ == image_.platformId;
    return target.installed->platform == image_.platform;
  }

  // A run without faults, as the program is specified.
  void Expect(uint8_t address, Device* target, Device* bmc, bool verifies, bool eraseApplies) {
    if (address == 0) return Fails("no controller address: the image names no secondary controller");
    if (target == nullptr) return Fails("no controller at the address the image names");
    if (!flow_.ni && image_.primary == kHsc && image_.acronym != "VSC" && flow_.boot)
      return Fails("an HSC's Boot Block asked for interactively");
    const bool blank = !target->installed;
    bool piaRead = false, efsRead = false;
    if (flow_.upload) {
      if (image_[Area::Boot].present && !flow_.noPc && !flow_.postVerify && !BootPlatformFits(*target))
        return Fails("the Boot Block platform check refuses the image");
      if (image_[Area::Pia].present) {
        const std::optional<Firmware>& own = bmc ? bmc->installed : std::nullopt;
        piaRead = own && (*own)[Area::Pia].present;
        if (!flow_.noPc &&
            (!piaRead || own->platformGroup != image_.platformGroup || own->platformId != image_.platformId))
          return Fails("the PIA check refuses the image");
      }
      if (image_[Area::Efs].present && !flow_.noPc) {
        efsRead = !blank && (*target->installed)[Area::Efs].present;
        if (!efsRead || target->installed->platform != image_.platform)
          return Fails("the EFS check refuses the image");
      }
      if (flow_.noDownRev) {
        if (blank) return;
        for (const Area area : prop::kAreas) {
          if (!Selected(area)) continue;
          const Version current = Current(area, *target, piaRead, efsRead);
          if (!current.known) return Fails(std::string("-nodownrev without the current ") + prop::Name(area));
          if (current.major > image_[area].major || current.minor > image_[area].minor)
            return Fails(std::string("-nodownrev and an older ") + prop::Name(area));
        }
      }
      if (!flow_.ni && !flow_.confirm) return Fails("the upload is not confirmed");
      if (image_.chipErase && !eraseApplies) return Fails("a chip erase without both areas");
    }
    if (Direct() && flow_.setDef) return;  // a BMC's settings asked of an HSC
    // The model of the writes, then of the reads.
    auto flash = Copy(*target->unit);
    auto bmcFlash = bmc ? Copy(*bmc->unit) : nullptr;
    const sim::FlashStore& image = target->unit->image;
    bool boot = flow_.boot, op = flow_.op;
    if (eraseApplies) {
      const uint32_t start = image_[Area::Boot].range.first;
      const uint32_t end = prop::EndField(Area::Boot, image_[Area::Boot]) & 0xFFFF;
      if ((start & 0xFFFF) > end) return;  // the controller refuses the checksum's range
      if (flash->At(start) != 0xFF) boot = op = true;
      const uint8_t erased = 0xFF;
      flash->Write(start, std::span(&erased, 1));
    }
    const auto chosen = [&](Area a) {
      return image_[a].present && (a == Area::Boot ? boot : a == Area::Op ? op : Flag(a));
    };
    if (flow_.upload) {
      for (const Area area : prop::kAreas) {
        if (!chosen(area)) continue;
        for (const Range& r : image_[area].Upload()) Write(area == Area::Pia ? *bmcFlash : *flash, image, r);
      }
    }
    if (verifies) {
      for (const Area area : prop::kAreas) {
        if (!chosen(area)) continue;
        for (const Range& r : image_[area].Verify()) {
          if (!Holds(area == Area::Pia ? *bmcFlash : *flash, image, r))
            return Fails(std::string("the ") + prop::Name(area) +
                         " verify finds other bytes than the image's");
        }
      }
    }
    scenario_.Expect(Outcome::Success, "a valid request to a controller without faults");
  }

  // The segments the image holds data in, each from its lowest to its highest offset.
  Ranges Segments() const {
    Ranges segments;
    for (const auto& [address, byte] : prop::ByteMap(image_)) {
      if (segments.empty() || (segments.back().first >> 16) != (address >> 16)) {
        segments.push_back({address, address});
      } else {
        segments.back().last = address;
      }
    }
    return segments;
  }

  void PredictSegments() {
    const uint8_t address = Address();
    Device* target = Find(address);
    const Ranges segments = Segments();
    for (size_t i = 0; i < segments.size(); ++i) {
      const uint32_t pick = random_.Between(0, 99);
      flow_.segmentKeys.push_back(pick < 60 ? 'y' : pick < 92 ? 'n' : 'e');
    }
    for (Device& d : devices_) d.unit->image.LoadHexText(imageText_, scratch_);
    if (target != nullptr) {
      for (size_t i = 0; i < segments.size(); ++i) {
        if (flow_.segmentKeys[i] != 'y') continue;
        if (flow_.upload) target->unit->mayChange.push_back(segments[i]);
        target->unit->mustEqual.push_back(segments[i]);
      }
    }
    if (!invalid_.empty()) return;
    if (target != nullptr && !target->segmentRegister) {
      const bool checked = flow_.upload && !flow_.noPc;
      if (checked && (Direct() || BootBlockAboveSegmentZero()))
        return Fails("the platform check reads a controller that has no segment register");
      for (size_t i = 0; i < segments.size() && flow_.segmentKeys[i] != 'e'; ++i) {
        if (flow_.segmentKeys[i] != 'y') continue;
        if (Direct()) return Fails("an HSC on the SMBus without a segment register refuses every selection");
        if (segments[i].first >= 0x10000) {
          return Fails("the controller has no segment register and a segment above 0 is confirmed");
        }
      }
    }
    if (faulty_ || scenario_.expect.outcome == Outcome::Failure) return;
    if (target == nullptr) return Fails("no controller at the address");
    if (flow_.upload && !flow_.noPc) {
      const bool namedPia = image_.acronym == "BMC" && image_.primary == kBmc && image_[Area::Pia].present &&
                            image_[Area::Pia].version != 1;
      const bool found = target->installed && (*target->installed)[Area::Boot].present;
      if (!found || !(namedPia ? biosMatches_ : target->installed->platform == image_.platform))
        return Fails("the platform check refuses the image");
    }
    auto flash = Copy(*target->unit);
    for (size_t i = 0; i < segments.size(); ++i) {
      if (flow_.segmentKeys[i] == 'e') return Fails("ESC at a segment's question");
      if (flow_.segmentKeys[i] == 'n') continue;
      if (flow_.upload) Write(*flash, target->unit->image, segments[i]);
      if (!Holds(*flash, target->unit->image, segments[i]))
        return Fails("a segment's verify finds other bytes");
    }
    scenario_.Expect(Outcome::Success, "a valid segment-by-segment run without faults");
  }

  // ---- the board file, the files and the command line

  std::string FirmwareSection(const Device& d) {
    const bool target = d.address == Address();
    const bool lies = !(flow_.upload && flow_.noVerify && !flow_.postVerify);
    std::string faults = faulty_ && target
                             ? faults_.Firmware(lies, d.segmentRegister, Direct(), kind_ == Kind::Vsc)
                             : std::string("{}");
    if (!d.segmentRegister) faults = "{\"refuseSetSegment\": true}";
    std::string text = "{\"lastSegment\": " + std::to_string(lastSegment_) + ", \"flashFile\": \"" +
                       d.unit->file + "\", " + d.firmwareKeys + ", \"faults\": " + faults;
    if (d.address == kBmc)
      text += std::string(", \"platformChanged\": ") + (platformChanged_ ? "true" : "false");
    return text + "}";
  }

  std::string BoardJson() {
    std::string keys = flow_.Keys();
    std::string json = "{\"console\": {\"keys\": \"" + keys + "\"}";
    // A "VSC" is polled without pauses: port accesses that cost more board time
    // keep its runs short.
    if (kind_ == Kind::Vsc) json += ", \"clock\": {\"portAccessUs\": 10}";
    if (Direct()) {
      json += ", \"smbus\": {\"faults\": " + (faulty_ ? faults_.SmbusHost() : std::string("{}")) +
              ", \"devices\": [";
      for (size_t i = 0; i < devices_.size(); ++i) {
        const Device& d = devices_[i];
        json += std::string(i ? ", " : "") + "{\"type\": \"hsc\", \"address\": " + Hex(d.address) +
                ", \"deviceId\": {\"auxRevision\": []}, " + d.directKeys +
                ", \"firmware\": " + FirmwareSection(d) + "}";
      }
      return json + "]}}";
    }
    const Device& bmc = *Find(kBmc);
    json += ", \"kcs\": " + (faulty_ ? faults_.Kcs() : std::string("{}"));
    json += ", \"memory\": " + SmbiosMemory(biosMatches_ ? "R01." + image_.biosId + ".X64" : "R01.OTHER.X64");
    json += ", \"bmc\": {\"deviceId\": {\"productId\": " + std::to_string(productId_) + "}";
    json +=
        ", \"faults\": " + bmc.answers + ", \"bridge\": " + (faulty_ ? faults_.Bridge() : std::string("{}"));
    json += ", \"firmware\": " + FirmwareSection(bmc) + ", \"ipmb\": [";
    bool first = true;
    for (const Device& d : devices_) {
      if (d.address == kBmc) continue;
      json += std::string(first ? "" : ", ") + "{\"type\": \"controller\", \"address\": " + Hex(d.address) +
              ", \"deviceId\": {\"auxRevision\": []}, \"faults\": " + d.answers +
              ", \"firmware\": " + FirmwareSection(d) + "}";
      first = false;
    }
    return json + "]}}";
  }

  void Compose() {
    std::vector<std::string> words;
    const auto add = [&](bool on, const std::string& option) {
      if (on) words.push_back(Spelled(random_, option));
    };
    add(flow_.ni, "-ni");
    add(flow_.action && !flow_.askAction && flow_.upload, "-upload");
    add(flow_.action && !flow_.askAction && !flow_.upload, "-verify");
    for (const std::string& w : flow_.areaWords) add(true, w);
    const bool targetWord = !flow_.bySegment && !flow_.askTarget && flow_.withImage;
    add(targetWord && !flow_.secondary, "-primary");
    add(targetWord && flow_.secondary, "-secondary");
    add(flow_.bySegment && flow_.secondary, "-secondary");
    add(flow_.postVerify, "-postverify");
    add(flow_.noVerify, "-noverify");
    add(flow_.restartBoot, "-restartboot");
    add(flow_.setDef, "-setdef");
    add(flow_.noDownRev, "-nodownrev");
    add(flow_.noPc, "-nopc");
    add(flow_.noExit, "-noexit");
    add(flow_.noDegrade, "-nodegrade");
    add(flow_.dirHsc, "-dirhsc");
    add(flow_.bySegment, "-bysegment");
    for (const std::string& w : flow_.extraWords) add(true, w);
    if (!flow_.address.empty()) words.push_back("-address=" + flow_.address);
    if (flow_.errLog) {
      words.push_back("-errlog=" + std::string(kLogFile));
      scenario_.errLog = kLogFile;
    }
    if (flow_.withImage) words.push_back(kImageFile);
    Shuffle(words);
    scenario_.run.arguments = words;
    scenario_.run.board = BoardJson();
    scenario_.files.emplace_back(kImageFile, imageText_);
  }

  Kind kind_;
  bool segmentMode_ = false;
  uint16_t lastSegment_ = 1;
  Firmware image_;
  std::string imageText_;
  std::vector<Device> devices_;
  Flow flow_;
  std::string invalid_;
  uint16_t productId_ = 0;
  bool biosMatches_ = true;
  bool platformChanged_ = false;
  std::string scratch_;
};

// ---------------------------------------------------------------------------
// The mini BMC's update: a boot block and a firmware file, written in blocks
// that the mini BMC confirms with a CRC.

class MiniRun : RunDraw {
 public:
  explicit MiniRun(SeededRandom& random) : RunDraw(random) {}

  Scenario Draw() {
    FlashUnit& unit = scenario_.AddFlash("mini BMC", "mini-flash.hex", 0);
    const uint8_t salt = static_cast<uint8_t>(random_.Between(0, 255));
    // What the mini BMC runs: a boot block and a firmware naming its version.
    Bytes installed = Fill(kFlashBytes, static_cast<uint8_t>(salt ^ 0x5A));
    const uint8_t major = random_.Percent(10) ? 1 : 2;
    const uint8_t minor = random_.OneOf<uint8_t>({0x05, 0x09, 0x10, 0x10, 0x20, 0x30});
    installed[kBootBytes + kVersionAt] = major;
    installed[kBootBytes + kVersionAt + 1] = minor;
    unit.before.Write(0, installed);
    const bool oldFirmware = major < 2 || minor < 0x10;
    // The update's two files, with stretches no record covers (erased in the image).
    Bytes boot = Fill(kBootBytes, salt), firmware = Fill(kFirmwareBytes, static_cast<uint8_t>(salt + 1));
    firmware[kVersionAt] = 2;
    firmware[kVersionAt + 1] = 0x31;
    const std::string product = random_.OneOf<std::string>({"m", "s", "c", "M"});
    const std::string extension = random_.Percent(20) ? ".HEX" : ".hex";
    bootName_ = product + "fwu_231" + extension;
    firmwareName_ = product + "431_231" + extension;
    scenario_.files.emplace_back(bootName_, FileText(boot, unit.image, 0));
    scenario_.files.emplace_back(firmwareName_, FileText(firmware, unit.image, kBootBytes));
    unit.mayChange = {{0, kFlashBytes - 1}};
    unit.mustEqual = unit.mayChange;

    shortStatus_ = DrawFaults();
    // A mini BMC whose every answer is one byte long cannot say its version:
    // the run goes without the check, so that its blocks are written.
    noPc_ = shortStatus_ || random_.Percent(20);
    DrawFlow();
    if (shortStatus_) Note("CRC statuses that never come read as one 0xFF byte");
    if (scenario_.expect.outcome != Outcome::Failure && !faulty_) {
      if (oldFirmware && !noPc_) {
        scenario_.ExpectFailure("the mini BMC runs firmware older than 2.10");
      } else {
        scenario_.Expect(Outcome::Success, "a valid mini BMC update without faults");
      }
    }
    scenario_.run.board =
        "{\"console\": {\"keys\": \"" + keys_ + "\"}, \"smbus\": {\"faults\": " + hostFaults_ +
        ", \"devices\": [{\"type\": \"miniBmc\", \"flashFile\": \"mini-flash.hex\", \"busFaults\": " +
        busFaults_ + ", \"updateFaults\": " + updateFaults_ + "}]}}";
    return Finish();
  }

 private:
  static constexpr uint32_t kBootBytes = 0x3000, kFirmwareBytes = 0x6000, kFlashBytes = 0x9000;
  static constexpr uint32_t kVersionAt = 0x100;

  Bytes Fill(uint32_t count, uint8_t salt) {
    Bytes bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i * 29 + salt) ^ (i >> 7));
    return bytes;
  }

  // The file's records, with now and then a stretch left out; the image the
  // program reads from it lands in `image` from `base` on.
  std::string FileText(Bytes bytes, sim::FlashStore& image, uint32_t base) {
    if (random_.Percent(25)) {
      uint32_t first = random_.Between(0, static_cast<uint32_t>(bytes.size()) - 1);
      uint32_t last =
          std::min<uint32_t>(static_cast<uint32_t>(bytes.size()) - 1, first + random_.Between(0, 0x300));
      // A firmware keeps the version it names: without it nothing shows that it runs.
      if (base == kBootBytes && first <= kVersionAt + 1 && last >= kVersionAt) last = first = kVersionAt + 2;
      std::fill(bytes.begin() + first, bytes.begin() + last + 1, uint8_t{0xFF});
    }
    image.Write(base, bytes);
    hexfix::HexBuilder hex;
    const size_t perRecord = random_.OneOf<size_t>({16, 32});
    for (size_t at = 0; at < bytes.size();) {
      // Erased runs are left out of the file: the program reads them as 0xFF.
      while (at < bytes.size() && bytes[at] == 0xFF) ++at;
      size_t end = at;
      while (end < bytes.size() && bytes[end] != 0xFF) ++end;
      if (end > at)
        hex.Data(static_cast<uint32_t>(at), Bytes(bytes.begin() + at, bytes.begin() + end), perRecord);
      at = end;
    }
    return hex.End().Text();
  }

  void DrawFlow() {
    std::vector<std::string> words;
    const bool ni = random_.Percent(70);
    if (ni) words.push_back(random_.OneOf<std::string>({"-ni", "/ni"}));
    const std::string upload = random_.OneOf<std::string>({"-u", "-upload", "/u"});
    words.push_back(upload);
    if (noPc_) words.push_back("-nopc");
    // Interactively the names are now and then typed at the questions.
    const bool typed = !ni && random_.Percent(40);
    if (!ni || random_.Percent(30)) {
      words.push_back("-errlog=" + std::string(kLogFile));
      scenario_.errLog = kLogFile;
    }
    if (!shortStatus_ && random_.Percent(12)) {
      switch (random_.Between(0, 3)) {
        case 0:
          words.push_back("-v");
          Refused("-verify in mini BMC mode");
          break;
        case 1:
          if (!ni) break;
          words.erase(std::find(words.begin(), words.end(), upload));
          Refused("-ni without -upload");
          break;
        case 2:
          firmwareName_ = bootName_.substr(0, 1) + "431_230" + bootName_.substr(bootName_.size() - 4);
          scenario_.files.emplace_back(firmwareName_, scenario_.files.back().second);
          Refused("firmware of another version than the boot block");
          break;
        default:
          words.push_back(random_.OneOf<std::string>({"-b", "-pv", "-bysegment"}));
          Refused("an option of the area update in mini BMC mode");
          break;
      }
    }
    Shuffle(words);
    if (typed) {
      keys_ = bootName_ + "\\\\r" + firmwareName_ + "\\\\r";
    } else {
      words.push_back(bootName_);
      words.push_back(firmwareName_);
    }
    scenario_.run.arguments = words;
  }

  // True when a CRC status that does not come reads as one 0xFF byte.
  bool DrawFaults() {
    if (!faulty_) return false;
    std::vector<std::string> update, bus;
    if (random_.Percent(30)) {
      // Every answer one byte long and a few CRC statuses that never come: such
      // a status reads as one 0xFF byte.
      update.push_back("\"crcNoAnswer\": " + std::to_string(random_.Between(1, 4)));
      bus.push_back("\"readCount\": 1");
    } else {
      const auto count = [&](const char* key, uint32_t percent, uint32_t most) {
        if (!random_.Percent(percent)) return std::string();
        const int n = random_.Percent(10) ? -1 : static_cast<int>(random_.Between(1, most));
        return "\"" + std::string(key) + "\": " + std::to_string(n);
      };
      for (const std::string& key : {count("crcRejects", 30, 6), count("crcNoAnswer", 35, 15),
                                     count("dropWrites", 30, 8), count("corruptWrites", 30, 8)}) {
        if (!key.empty()) update.push_back(key);
      }
      if (const std::string noAck = count("noAck", 12, 3); !noAck.empty()) bus.push_back(noAck);
      if (random_.Percent(10)) bus.push_back("\"readCount\": " + std::to_string(random_.Between(0, 40)));
    }
    updateFaults_ = faults_.Object(update);
    busFaults_ = faults_.Object(bus);
    hostFaults_ = faults_.SmbusHost();
    return busFaults_.find("\"readCount\": 1}") != std::string::npos &&
           updateFaults_.find("crcNoAnswer") != std::string::npos;
  }

  bool noPc_ = false;
  bool shortStatus_ = false;
  std::string bootName_, firmwareName_;
  std::string keys_;
  std::string updateFaults_ = "{}", busFaults_ = "{}", hostFaults_ = "{}";
};

// ---------------------------------------------------------------------------
// The thermal poller's update through the BMC.

class PollerRun : RunDraw {
 public:
  explicit PollerRun(SeededRandom& random) : RunDraw(random) {}

  Scenario Draw() {
    // Now and then the one fault alone of a status that lags behind a transfer
    // the poller refuses, after an earlier good one, for a file that fits.
    stale_ = faulty_ && random_.Percent(30);
    FlashUnit& unit = scenario_.AddFlash("poller", "poller-flash.hex", 0);
    // The image: its size picks the regions the stream leaves out.
    // Each row of the table, the larger ones (slow to stream) near their lower ends.
    const uint32_t row = random_.OneOf<uint32_t>({0, 0, 1, 1, 1, 2, 3});
    uint32_t size =
        random_.Between(0x1000u << row, std::min((0x2000u << row) - 1, (0x1000u << row) + 0x1800));
    if (!stale_ && random_.Percent(3)) size = random_.Between(0x200, 0xFFF);  // below what the poller takes
    moxifix::Info file, poller;
    file.fwVersion = static_cast<uint8_t>(random_.Between(2, 0x40));
    file.bootLoaderVersion = static_cast<uint8_t>(random_.Between(1, 9));
    poller = file;
    const uint32_t behind = random_.Between(0, 1);
    const uint32_t ahead = random_.Percent(12) ? 2 : 0;
    poller.fwVersion = static_cast<uint8_t>(file.fwVersion - behind + ahead);
    poller.bootLoaderVersion = static_cast<uint8_t>(file.bootLoaderVersion + (random_.Percent(8) ? 1 : 0));
    if (stale_) poller.fwVersion = file.fwVersion;
    const uint32_t identity = stale_ ? 9 : random_.Between(0, 9);
    if (identity == 0 || identity == 2) poller.idByte = 0x46;
    if (identity == 1 || identity == 2) poller.idWord = 0xCAFE;
    identity_ = poller;
    const Bytes image = moxifix::Image(size, moxifix::InfoRecord(file), kRecordAt);
    Bytes installed = moxifix::Image(0x2000, moxifix::InfoRecord(poller), kRecordAt);
    for (size_t i = 0; i < installed.size(); ++i) {
      if (i < kRecordAt || i >= kRecordAt + 51) installed[i] = static_cast<uint8_t>(~installed[i] + i / 251);
    }
    unit.before.Write(0, installed);
    unit.image.Write(0, image);
    scenario_.files.emplace_back(kFileName, moxifix::FileText(image));
    unit.mayChange = {{0, size - 1}};
    unit.mustEqual = {{0, size - 1}};
    for (const Range& hole : Holes(size)) Cut(unit.mustEqual, hole);
    maxImageSize_ = !stale_ && random_.Percent(6) ? size - 1 : random_.Between(size, 0xFFFF);

    const bool noPc = !stale_ && random_.Percent(20), noDownRev = !stale_ && random_.Percent(20);
    DrawFlow(noPc, noDownRev);
    DrawSettings();
    if (!faulty_ && scenario_.expect.outcome != Outcome::Failure) {
      const bool sameId = file.idByte == poller.idByte || file.idWord == poller.idWord;
      const bool older =
          file.fwVersion < poller.fwVersion || file.bootLoaderVersion < poller.bootLoaderVersion;
      if (!noPc && !sameId) {
        scenario_.ExpectFailure("the file is for another poller");
      } else if (noDownRev && older) {
        scenario_.ExpectFailure("-nodownrev and an older file");
      } else if (size > maxImageSize_) {
        scenario_.ExpectFailure("an image larger than the poller takes");
      } else if (size < 0x1000) {
        scenario_.ExpectFailure("an image smaller than 4 KiB");
      } else if (!answer_) {
        scenario_.ExpectFailure("the update is not confirmed");
      } else {
        scenario_.Expect(Outcome::Success, "a valid poller update without faults");
      }
    }
    return Finish();
  }

 private:
  static constexpr size_t kRecordAt = 0x100;
  static constexpr const char* kFileName = "poller.hex";

  static Ranges Holes(uint32_t size) {
    const uint32_t row = static_cast<uint32_t>(std::bit_width(size >> 12));
    if (row == 2) return {{0x0000, 0x007F}, {0x1780, 0x1FBF}};
    if (row == 4) return {{0x0000, 0x007F}, {0x7800, 0x7FBF}};
    return {};
  }

  static void Cut(Ranges& ranges, const Range& hole) {
    Ranges cut;
    for (const Range& r : ranges) {
      if (hole.last < r.first || hole.first > r.last) {
        cut.push_back(r);
        continue;
      }
      if (r.first < hole.first) cut.push_back({r.first, hole.first - 1});
      if (r.last > hole.last) cut.push_back({hole.last + 1, r.last});
    }
    ranges = cut;
  }

  void DrawFlow(bool noPc, bool noDownRev) {
    std::vector<std::string> words = {random_.OneOf<std::string>({"-moxi", "-mo"})};
    const uint32_t style = stale_ ? 0 : random_.Between(0, 9);
    if (style < 6) words.push_back("-ni");
    if (style < 8) words.push_back(random_.OneOf<std::string>({"-u", "-upload"}));
    if (style >= 8) {
      // The action is asked for.
      const uint32_t pick = random_.Between(0, 9);
      answer_ = pick < 8;
      keys_ = pick < 8 ? "y" : pick < 9 ? "n" : "\\\\e";
    }
    if (noPc) words.push_back("-nopc");
    if (noDownRev) words.push_back("-nodownrev");
    // Interactive runs keep their errors in a log: the question about saving
    // them would take keys meant for others.
    if (style >= 6 || random_.Percent(25)) {
      words.push_back("-errlog=" + std::string(kLogFile));
      scenario_.errLog = kLogFile;
    }
    if (!stale_ && random_.Percent(6)) {
      words.push_back("-v");
      scenario_.ExpectFailure("-verify of the poller");
      Note("refused: -verify of the poller");
    }
    Shuffle(words);
    words.push_back(kFileName);
    scenario_.run.arguments = words;
  }

  void DrawSettings() {
    // Now and then the poller still shows how an earlier transfer ended: finished, good.
    bool startsFinished = random_.Percent(25);
    int64_t busyMs = 0, completionMs = random_.Between(0, 8000);
    uint64_t lagMs = 0;
    int statusLength = -1;
    uint32_t rejects = 0;
    if (stale_) {
      startsFinished = true;
      lagMs = random_.Between(5000, 30000);
      rejects = 1;
    } else if (faulty_) {
      if (random_.Percent(20)) busyMs = random_.Percent(20) ? int64_t{-1} : int64_t{random_.Between(1, 8000)};
      if (random_.Percent(8)) completionMs = -1;
      if (random_.Percent(12)) statusLength = static_cast<int>(random_.Between(0, 8));
      if (random_.Percent(30)) rejects = random_.Between(1, 2);
      if (random_.Percent(35))
        lagMs = random_.Percent(15) ? random_.Between(590000, 700000) : random_.Between(1, 30000);
    }
    const std::string poller =
        "{\"idByte\": " + std::to_string(identity_.idByte) +
        ", \"idWord\": " + std::to_string(identity_.idWord) +
        ", \"maxImageSize\": " + std::to_string(maxImageSize_) + ", \"busyMs\": " + std::to_string(busyMs) +
        ", \"completionMs\": " + std::to_string(completionMs) +
        ", \"startsFinished\": " + (startsFinished ? "true" : "false") +
        ", \"flashFile\": \"poller-flash.hex\", \"faults\": {\"statusLength\": " +
        std::to_string(statusLength) + ", \"checksumRejects\": " + std::to_string(rejects) +
        ", \"stateLagMs\": " + std::to_string(lagMs) + "}}";
    Note("poller " + poller);
    if (startsFinished && lagMs > 0)
      Note("a status lagging behind the transfer shows an earlier one's good end");
    const std::string kcs = faulty_ && !stale_ ? faults_.Kcs() : std::string("{}");
    const std::string answers = faulty_ && !stale_ ? faults_.Answers() : std::string("{}");
    scenario_.run.board = "{\"console\": {\"keys\": \"" + keys_ + "\"}, \"kcs\": " + kcs +
                          ", \"bmc\": {\"faults\": " + answers + ", \"poller\": " + poller + "}}";
  }

  bool stale_ = false;
  bool answer_ = true;
  uint32_t maxImageSize_ = 0;
  moxifix::Info identity_;  // the poller's identity and what it runs
  std::string keys_;
};

std::function<Scenario(SeededRandom&)> Areas(Kind kind) {
  return [kind](SeededRandom& random) { return AreaRun(random, kind).Draw(); };
}

TEST(UpdateProperty, Bmc) { prop::CheckSeeds("Bmc", 100, Areas(Kind::Bmc)); }
TEST(UpdateProperty, BridgedHsc) { prop::CheckSeeds("BridgedHsc", 70, Areas(Kind::Bridged)); }
TEST(UpdateProperty, Vsc) { prop::CheckSeeds("Vsc", 40, Areas(Kind::Vsc)); }
TEST(UpdateProperty, DirectHsc) { prop::CheckSeeds("DirectHsc", 70, Areas(Kind::Direct)); }
TEST(UpdateProperty, EfsController) { prop::CheckSeeds("EfsController", 55, Areas(Kind::Efs)); }
TEST(UpdateProperty, MiniBmc) {
  prop::CheckSeeds("MiniBmc", 60, [](SeededRandom& random) { return MiniRun(random).Draw(); });
}
TEST(UpdateProperty, Poller) {
  prop::CheckSeeds("Poller", 60, [](SeededRandom& random) { return PollerRun(random).Draw(); });
}

// The check itself: each way a run can break the property is reported, and
// a run that keeps it is not. A BMC's Op Code in segment 1 is updated.
TEST(UpdatePropertyCheck, ReportsEachBreachAndNothingElse) {
  Firmware image;
  for (const auto& [area, range, block] : {std::tuple{Area::Boot, Range{0x0100, 0x02FF}, 0x0100u},
                                           std::tuple{Area::Op, Range{0x10000, 0x101FF}, 0x10010u}}) {
    image[area].present = true;
    image[area].range = range;
    image[area].block = block;
  }
  Firmware installed = image;
  installed.salt = 0x5A;
  SeededRandom random(1);
  const std::string text = prop::ImageText(image, random);
  const Range op{0x10000, 0x101FF};
  struct Case {
    const char* name;
    const char* faults;
    std::vector<std::string> options;
    Ranges mayChange;
    Outcome expected;
    const char* reported;  // nullptr: the property holds
  };
  const Case cases[] = {
      {"a run that keeps the property", "{}", {}, {op}, Outcome::Success, nullptr},
      {"a success whose writes were dropped",
       R"({"writeLie": {"kind": "drop"}})",
       {"-noverify"},
       {op},
       Outcome::Any,
       "does not hold the image after a success"},
      {"writes where the run may not write",
       "{}",
       {},
       {},
       Outcome::Any,
       "changed outside what the run may write"},
      {"a failure where a success belongs",
       R"({"refuseWrite": true})",
       {},
       {op},
       Outcome::Success,
       "where the run must succeed"},
      {"a success where a failure belongs",
       "{}",
       {},
       {op},
       Outcome::Failure,
       "success where the run must fail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    FlashUnit& unit = scenario.AddFlash("BMC", "bmc-flash.hex", 1);
    prop::Place(installed, unit.before);
    unit.image.LoadHexText(text, scenario.notes);
    unit.mayChange = c.mayChange;
    unit.mustEqual = {op};
    scenario.Expect(c.expected, c.name);
    scenario.files.emplace_back(kImageFile, text);
    scenario.WriteFlashFiles();
    scenario.run.board =
        std::string(
            R"({"kcs": {}, "bmc": {"firmware": {"lastSegment": 1, "flashFile": "bmc-flash.hex", "faults": )") +
        c.faults + "}}}";
    scenario.run.arguments = {"-ni", "-upload", "-op", "-primary", kImageFile};
    scenario.run.arguments.insert(scenario.run.arguments.end(), c.options.begin(), c.options.end());
    bool succeeded = false;
    const std::vector<std::string> violations = prop::RunAndCheck(scenario, succeeded);
    std::string all;
    for (const std::string& v : violations) all += v + "\n";
    if (c.reported == nullptr) {
      EXPECT_TRUE(violations.empty()) << all;
    } else {
      EXPECT_NE(all.find(c.reported), std::string::npos) << all;
    }
  }
}

}  // namespace
