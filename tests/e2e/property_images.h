// Firmware for the update property, drawn from a seed: the areas of an image
// with their information blocks (Boot Block, Op Code, PIA, EFS) at any place
// of a small flash, in segments above 0, crossing or ending at a 64 KiB
// boundary, overlapping one another; region maps whole, split, with holes,
// overlapping, out of order, with a chip erase; stretches without data and
// data outside the areas. The same description gives the image file a run is
// handed and the firmware a controller's flash holds before the run.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "flash.h"
#include "property_run.h"
#include "seeded_random.h"

namespace prop {

enum class Area { Boot, Op, Pia, Efs };
inline constexpr Area kAreas[] = {Area::Boot, Area::Op, Area::Pia, Area::Efs};
const char* Name(Area area);

// A line of the region map.
struct Region {
  uint32_t start;
  uint32_t size;
};

struct AreaPlan {
  bool present = false;
  Range range{};                // the area's bytes in the file
  bool reversed = false;        // its block names an end before its start
  uint32_t block = 0;           // where its information block stands
  uint8_t version = 6;          // Boot Block and Op Code: 5 or 6; PIA: the layout (1, 2 or 3)
  std::vector<Region> regions;  // Boot Block and Op Code: the region map's lines, in file order
  uint16_t major = 1, minor = 0;

  // The ranges an upload writes: the regions that hold bytes, else the area.
  Ranges Upload() const;
  // The range a verify reads; none when reversed.
  Ranges Verify() const;
};

struct Firmware {
  std::array<AreaPlan, 4> areas;
  std::string acronym = "BMC";  // of the Boot Block: "BMC", "HSC", "VSC"
  uint8_t primary = 0x20;
  uint8_t secondary = 0x00;
  uint8_t efsAddress = 0x20;
  std::string platform = "TESTPLAT";  // eight characters, Boot Block and EFS alike
  uint16_t platformId = 0x1234;
  uint16_t platformGroup = 0x0001;
  std::string biosId = "BIOSID01";  // eight characters
  bool chipErase = false;
  Ranges gaps;    // inside areas: no records, so the image reads erased bytes there
  Ranges extras;  // data outside the areas
  uint8_t salt = 0x11;

  AreaPlan& operator[](Area area) { return areas[static_cast<size_t>(area)]; }
  const AreaPlan& operator[](Area area) const { return areas[static_cast<size_t>(area)]; }
};

// Places the areas named on a flash whose last segment is `lastSegment`, each
// with its block, without versions, region maps or other extras.
Firmware DrawLayout(SeededRandom& random, uint16_t lastSegment, std::initializer_list<Area> areas);
// Gives the Boot Block or Op Code a region map drawn from the seed.
void DrawRegions(SeededRandom& random, AreaPlan& area);

// The bytes of an area's information block.
Range BlockSpan(const AreaPlan& plan, Area area);
// What a block's end field holds: the area's last address, the first after it
// (Boot Block and Op Code of version 5), or one before its start when reversed.
uint32_t EndField(Area area, const AreaPlan& plan);
// Every byte the firmware holds, by flash address.
std::map<uint32_t, uint8_t> ByteMap(const Firmware& firmware);
// Writes the firmware's bytes into a controller's flash.
void Place(const Firmware& firmware, sim::FlashStore& flash);
// The image file of the firmware: its bytes as HEX records, its region map
// and chip erase, and comments, laid out as the seed says.
std::string ImageText(const Firmware& firmware, SeededRandom& random);

}  // namespace prop
