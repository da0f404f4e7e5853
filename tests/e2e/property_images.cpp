#include "property_images.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "hex_fixture.h"

namespace prop {

namespace {

using hexfix::Bytes;

constexpr uint32_t kSegment = 0x10000;
constexpr size_t kAttempts = 64;

size_t BlockSize(Area area, uint8_t version) {
  switch (area) {
    case Area::Boot:
      return 92;
    case Area::Op:
      return 72;
    case Area::Pia:
      return version == 1 ? 84 : version == 2 ? 100 : 72;
    case Area::Efs:
      break;
  }
  return 112;
}

// The longest block any reader looks for with this cookie.
constexpr size_t kLongestPia = 100;

bool Overlap(const Range& a, const Range& b) { return a.first <= b.last && b.first <= a.last; }

uint8_t Filler(uint32_t address, uint8_t salt) {
  uint64_t z = (uint64_t{address} << 8 | salt) * 0x9E3779B97F4A7C15ull;
  z ^= z >> 29;
  z *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint8_t>(z >> 32);
}

// A controller's Boot Block is looked for after every piece read of it, and
// taken as soon as its first 84 or 72 bytes sum to zero, as a shorter block's
// would: such a block is taken before its last bytes have come, and refused.
// The blocks here never sum to zero short of their end.
Bytes Whole(hexfix::BlockBytes block) {
  for (uint8_t tweak = 1;; ++tweak) {
    const Bytes bytes = block.Sealed();
    const bool short84 = hexfix::WordSumOf(Bytes(bytes.begin(), bytes.begin() + 84)) == 0;
    const bool short72 = hexfix::WordSumOf(Bytes(bytes.begin(), bytes.begin() + 72)) == 0;
    if (!short84 && !short72) return bytes;
    block.U8(short72 ? 71 : 75, tweak);  // bytes of the date field's end
  }
}

Bytes BlockBytes(const Firmware& fw, Area area) {
  const AreaPlan& plan = fw[area];
  const uint32_t start = plan.range.first;
  const uint32_t end = EndField(area, plan);
  switch (area) {
    case Area::Boot:
      return Whole(hexfix::BootBlock(plan.version)
                       .Text(18, fw.platform)
                       .Text(34, fw.acronym)
                       .U8(39, fw.primary)
                       .U8(40, fw.secondary)
                       .U32(44, start)
                       .U32(48, end)
                       .U16(60, plan.major)
                       .U16(62, plan.minor));
    case Area::Op:
      return hexfix::OpBlock(plan.version)
          .U32(20, start)
          .U32(24, end)
          .U16(40, plan.major)
          .U16(42, plan.minor)
          .Sealed();
    case Area::Pia: {
      const size_t at = plan.version == 1 ? 40 : 56;
      return hexfix::PiaBlock(plan.version)
          .U8(18, static_cast<uint8_t>(plan.major))
          .U8(19, static_cast<uint8_t>(plan.minor))
          .U16(36, fw.platformId)
          .U16(38, fw.platformGroup)
          .U32(at, start)
          .U32(at + 4, end)
          .Text(40, plan.version == 1 ? std::string() : fw.biosId)
          .Sealed();
    }
    case Area::Efs:
      break;
  }
  return hexfix::EfsBlock()
      .U8(23, fw.efsAddress)
      .Text(24, fw.platform)
      .U32(72, start)
      .U32(76, end)
      .U16(80, plan.major)
      .U16(82, plan.minor)
      .Sealed();
}

// A block of `size` bytes near the area's start, wholly in one segment and
// before the area's last byte (the flash readers stop short of it).
bool PlaceBlock(SeededRandom& random, AreaPlan& plan, size_t size) {
  const uint32_t length = plan.range.last - plan.range.first + 1;
  if (length < size + 2) return false;
  uint32_t at = plan.range.first + random.Between(0, std::min<uint32_t>(0x20, length - size - 2));
  if ((at >> 16) != ((at + size - 1) >> 16)) at = (at + static_cast<uint32_t>(size)) & ~(kSegment - 1);
  if (at + size > plan.range.last) return false;
  plan.block = at;
  return true;
}

// One area's bytes: at the start of a segment, ending at the end of one,
// crossing a boundary, or anywhere.
Range DrawRange(SeededRandom& random, uint16_t lastSegment, uint32_t length) {
  const uint32_t segment = random.Between(0, lastSegment);
  const uint32_t base = segment << 16;
  switch (random.Between(0, 9)) {
    case 0:
    case 1:
      return {base, base + length - 1};
    case 2:
    case 3:
      return {base + kSegment - length, base + kSegment - 1};
    case 4:
    case 5:
    case 6:
      if (segment < lastSegment) {
        const uint32_t first = base + kSegment - random.Between(1, length - 1);
        return {first, first + length - 1};
      }
      [[fallthrough]];
    default: {
      const uint32_t first = base + (random.Between(0, kSegment - length) & ~0xFu);
      return {first, first + length - 1};
    }
  }
}

uint32_t DrawLength(SeededRandom& random, Area area) {
  switch (area) {
    case Area::Boot:
      return random.Between(0x80, 0x240);
    case Area::Op:
      return random.Between(0x80, 0x300);
    case Area::Pia:
      return random.Between(0x80, 0x140);
    case Area::Efs:
      break;
  }
  return random.Between(0xA0, 0x200);
}

}  // namespace

// Where the end field of a block points: the last address (version 6, PIA,
// EFS) or the first after it (version 5), or before the start when reversed.
uint32_t EndField(Area area, const AreaPlan& plan) {
  const bool firstAfter = (area == Area::Boot || area == Area::Op) && plan.version == 5;
  if (plan.reversed) return plan.range.first - (firstAfter ? 0 : 1) - (plan.range.first & 0x3F);
  return plan.range.last + (firstAfter ? 1 : 0);
}

std::map<uint32_t, uint8_t> ByteMap(const Firmware& fw) {
  std::map<uint32_t, uint8_t> bytes;
  const auto fill = [&](const Range& range) {
    for (uint64_t a = range.first; a <= range.last; ++a)
      bytes[static_cast<uint32_t>(a)] = Filler(static_cast<uint32_t>(a), fw.salt);
  };
  for (const Area area : kAreas) {
    if (fw[area].present) fill(fw[area].range);
  }
  for (const Range& gap : fw.gaps) {
    for (uint64_t a = gap.first; a <= gap.last; ++a) bytes.erase(static_cast<uint32_t>(a));
  }
  for (const Range& extra : fw.extras) fill(extra);
  for (const Area area : kAreas) {
    const AreaPlan& plan = fw[area];
    if (!plan.present) continue;
    const Bytes block = BlockBytes(fw, area);
    for (size_t i = 0; i < block.size(); ++i) bytes[plan.block + static_cast<uint32_t>(i)] = block[i];
    if (area != Area::Pia) continue;
    // A shorter PIA header must not also read as a longer one: the bytes after
    // it are chosen so that no longer word sum comes to zero.
    for (size_t length = kLongestPia; length > block.size(); length -= 16) {
      Bytes span;
      for (size_t i = 0; i < length; ++i) span.push_back(bytes[plan.block + static_cast<uint32_t>(i)]);
      if (hexfix::WordSumOf(span) == 0) ++bytes[plan.block + static_cast<uint32_t>(block.size())];
    }
  }
  return bytes;
}

const char* Name(Area area) {
  static constexpr const char* kNames[] = {"Boot Block", "Op Code", "PIA", "EFS"};
  return kNames[static_cast<size_t>(area)];
}

Range BlockSpan(const AreaPlan& plan, Area area) {
  return {plan.block, plan.block + static_cast<uint32_t>(BlockSize(area, plan.version)) - 1};
}

Ranges AreaPlan::Upload() const {
  if (regions.empty()) return Verify();
  Ranges ranges;
  for (const Region& r : regions) {
    if (r.size != 0) ranges.push_back({r.start, r.start + r.size - 1});
  }
  return ranges;
}

Ranges AreaPlan::Verify() const {
  if (reversed) return {};
  return {range};
}

Firmware DrawLayout(SeededRandom& random, uint16_t lastSegment, std::initializer_list<Area> areas) {
  Firmware fw;
  for (const Area area : areas) {
    AreaPlan& plan = fw[area];
    plan.present = true;
    if (area == Area::Boot || area == Area::Op) plan.version = random.Percent(50) ? 5 : 6;
    if (area == Area::Pia) plan.version = static_cast<uint8_t>(random.Between(1, 3));
    const size_t size = BlockSize(area, plan.version);
    // Now and then an area overlaps the one drawn before it; blocks never share bytes.
    const bool overlapping = random.Percent(10);
    for (size_t attempt = 0;; ++attempt) {
      plan.range = DrawRange(random, lastSegment, DrawLength(random, area));
      bool fits = PlaceBlock(random, plan, size);
      for (const Area other : areas) {
        if (other == area) break;
        const AreaPlan& placed = fw[other];
        fits = fits && !Overlap(BlockSpan(plan, area), BlockSpan(placed, other)) &&
               (overlapping || !Overlap(plan.range, placed.range));
        // Nor does a block cover another area's start, where a flash reader begins.
        fits = fits && !Covers({BlockSpan(plan, area)}, placed.range.first) &&
               !Covers({BlockSpan(placed, other)}, plan.range.first);
      }
      if (fits) break;
      if (attempt == kAttempts) throw std::runtime_error("no room for the areas");
    }
  }
  return fw;
}

void DrawRegions(SeededRandom& random, AreaPlan& area) {
  const uint32_t first = area.range.first, length = area.range.last - first + 1;
  std::vector<uint32_t> cuts = {0, length};
  for (uint32_t n = random.Between(0, 3); n > 0; --n) cuts.push_back(random.Between(1, length - 1));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  const bool holes = random.Percent(40), overlaps = random.Percent(25);
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    uint32_t start = cuts[i], end = cuts[i + 1];
    if (holes && end - start > 8 && random.Percent(50)) start += random.Between(1, (end - start) / 2);
    if (overlaps && i + 2 < cuts.size()) end = std::min(length, end + random.Between(1, 0x20));
    area.regions.push_back({first + start, end - start});
  }
  // Now and then a region of no bytes, which makes the image invalid.
  if (random.Percent(6)) area.regions.push_back({first + random.Between(0, length - 1), 0});
  if (random.Percent(25)) std::reverse(area.regions.begin(), area.regions.end());
}

void Place(const Firmware& firmware, sim::FlashStore& flash) {
  for (const auto& [address, byte] : ByteMap(firmware)) flash.Write(address, std::span(&byte, 1));
}

std::string ImageText(const Firmware& fw, SeededRandom& random) {
  hexfix::HexBuilder hex(random.Percent(50) ? hexfix::LineEnd::CrLf : hexfix::LineEnd::Lf);
  if (random.Percent(50)) hex.Line("# generated image, salt " + std::to_string(fw.salt));
  std::vector<std::string> map;
  const bool mapped = fw.chipErase || fw[Area::Boot].regions.size() + fw[Area::Op].regions.size() > 0;
  if (mapped) {
    map.push_back(random.Percent(50) ? "RegionMapBegin" : "regionmapbegin");
    const auto lines = [&](const AreaPlan& plan, const char* word) {
      for (const Region& r : plan.regions) {
        char line[80];
        std::snprintf(line, sizeof line, "%s %s %08X %X", random.Percent(70) ? "region" : "REGION", word,
                      r.start, r.size);
        map.push_back(line);
      }
    };
    lines(fw[Area::Boot], random.Percent(70) ? "bootblock" : "BootBlock");
    if (fw.chipErase) map.push_back("ChipErase");
    lines(fw[Area::Op], random.Percent(70) ? "opcode" : "OPCODE");
    map.push_back("RegionMapEnd");
  }
  // The region map stands before the records, or among them.
  const std::map<uint32_t, uint8_t> bytes = ByteMap(fw);
  const size_t mapAfter = map.empty() ? 0 : random.Between(0, 2);
  const size_t perRecord = random.OneOf<size_t>({16, 32, 61});
  size_t runs = 0;
  auto it = bytes.begin();
  while (it != bytes.end()) {
    if (runs++ == mapAfter)
      for (const std::string& line : map) hex.Line(line);
    // A run of consecutive bytes; the builder starts a segment where it crosses into one.
    const uint32_t first = it->first;
    Bytes run;
    for (uint32_t next = first; it != bytes.end() && it->first == next; ++it, ++next)
      run.push_back(it->second);
    hex.Data(first, run, perRecord);
  }
  if (runs <= mapAfter)
    for (const std::string& line : map) hex.Line(line);
  return hex.End().Text();
}

}  // namespace prop
