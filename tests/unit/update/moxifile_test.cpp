// The thermal poller's firmware file: name, record, coverage, cookie and
// version rules, and the sequential reads the update takes its bytes from.
#include "update/moxifile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hex_fixture.h"
#include "moxi_fixture.h"

namespace {

using hexfix::HexBuilder;
using hexfix::RecordLine;
using hexfix::TempFile;
using namespace moxifix;

struct Loaded {
  uint32_t result = 0;
  uint32_t info = 0;
  uint8_t fwVersion = 0;
  uint8_t bootLoaderVersion = 0;
  uint16_t idWord = 0;
  uint32_t size = 0;
  uint8_t idByte = 0;
};

Loaded LoadText(const std::string& text, const std::string& suffix = ".hex") {
  TempFile file(text, suffix);
  CMoxiFile moxi(file.path());
  Loaded out;
  out.result = moxi.Load();
  out.info = moxi.GetInfo(out.fwVersion, out.bootLoaderVersion, out.idWord, out.size, out.idByte);
  return out;
}

TEST(MoxiFile, LoadsRecordsAndTakesInformationRecord) {
  for (hexfix::LineEnd end : {hexfix::LineEnd::CrLf, hexfix::LineEnd::Lf}) {
    const Loaded loaded = LoadText(FileText(Image(100), end));
    EXPECT_EQ(loaded.result, kMoxiOk);
    ASSERT_EQ(loaded.info, kMoxiOk);
    EXPECT_EQ(loaded.fwVersion, 0x17);
    EXPECT_EQ(loaded.bootLoaderVersion, 0x03);
    EXPECT_EQ(loaded.idWord, 0xBEEF);
    EXPECT_EQ(loaded.idByte, 0x42);
    EXPECT_EQ(loaded.size, 100u);
  }
}

TEST(MoxiFile, ReadHandsOutDataInOrderAndStopsAtTheEnd) {
  const Bytes image = Image(100);
  TempFile file(FileText(image));
  CMoxiFile moxi(file.path());
  ASSERT_EQ(moxi.Load(), kMoxiOk);

  moxi.Seek(58);
  uint8_t buffer[64] = {};
  uint32_t count = 32;
  ASSERT_EQ(moxi.Read(buffer, count), kMoxiOk);
  EXPECT_EQ(count, 32u);
  EXPECT_EQ(Bytes(buffer, buffer + 32), Bytes(image.begin() + 58, image.begin() + 90));
  count = 32;
  ASSERT_EQ(moxi.Read(buffer, count), kMoxiOk);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(Bytes(buffer, buffer + 10), Bytes(image.begin() + 90, image.end()));
  count = 32;
  EXPECT_EQ(moxi.Read(buffer, count), kMoxiReadPastEnd);
  moxi.Seek(200);
  EXPECT_EQ(moxi.Read(buffer, count), kMoxiReadPastEnd);
}

TEST(MoxiFile, NameMustEndInHexWhateverTheCase) {
  const std::string text = FileText(Image(100));
  const struct {
    const char* suffix;
    uint32_t result;
  } cases[] = {{".hex", kMoxiOk},
               {".HEX", kMoxiOk},
               {".Hex", kMoxiOk},
               {".bin", kMoxiInvalidFile},
               {".hex.bak", kMoxiInvalidFile},
               {".hexx", kMoxiInvalidFile},
               {"", kMoxiInvalidFile}};
  for (const auto& c : cases) {
    // Without a suffix the temporary name has no dot at all.
    EXPECT_EQ(LoadText(text, c.suffix).result, c.result) << "suffix '" << c.suffix << "'";
  }
}

TEST(MoxiFile, FilesThatCannotBeOpenedAreRefused) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tvx_moxi_dir.hex";
  std::filesystem::create_directory(dir);
  CMoxiFile directory(dir.string());
  EXPECT_EQ(directory.Load(), kMoxiOpenFailed);
  std::filesystem::remove(dir);

  CMoxiFile missing((std::filesystem::temp_directory_path() / "tvx_no_such_file.hex").string());
  EXPECT_EQ(missing.Load(), kMoxiOpenFailed);
}

std::string WithLine(const std::string& line) {
  const Bytes image = Image(96);
  return HexBuilder()
      .Record(kData, 0, Bytes(image.begin(), image.begin() + 48))
      .Line(line)
      .Record(kData, 48, Bytes(image.begin() + 48, image.end()))
      .End()
      .Text();
}

TEST(MoxiFile, MalformedRecordsRefuseTheWholeFile) {
  const std::string good = RecordLine(kStartLinear, 0, {0, 0, 0, 0});
  const struct {
    const char* what;
    std::string line;
    uint32_t result;
  } cases[] = {
      {"a record of an ignored type", good, kMoxiOk},
      {"wrong checksum", RecordLine(kData, 0x40, {1, 2, 3}, 0x00), kMoxiInvalidFile},
      {"empty line", "", kMoxiInvalidFile},
      {"comment", "# built by hand", kMoxiInvalidFile},
      {"blank inside the digits", ":02004000 10200E", kMoxiInvalidFile},
      {"a digit that a lax parse would read as zero", good.substr(0, 10) + "G" + good.substr(11),
       kMoxiInvalidFile},
      {"line shorter than its byte count", RecordLine(kData, 0x40, {1, 2}).substr(0, 11) + "FF",
       kMoxiInvalidFile},
      {"stray character after the checksum", good + "x", kMoxiInvalidFile},
      {"too short for a record", ":00", kMoxiInvalidFile},
      {"extended linear address with one byte", RecordLine(kLinearAddress, 0, {0}), kMoxiInvalidFile},
      {"extended segment address with one byte", RecordLine(kSegmentAddress, 0, {0}), kMoxiInvalidFile},
      {"extended linear address of zero", RecordLine(kLinearAddress, 0, {0, 0}), kMoxiOk},
  };
  for (const auto& c : cases) EXPECT_EQ(LoadText(WithLine(c.line)).result, c.result) << c.what;
}

TEST(MoxiFile, OverlongLineIsRefused) {
  // Lines are read 255 characters at a time: 121 data bytes make a record line
  // of 253 characters plus CR LF; one more byte splits it and its line end
  // reads as an invalid line of its own.
  EXPECT_EQ(LoadText(WithLine(RecordLine(kStartLinear, 0, Bytes(121, 0)))).result, kMoxiOk);
  EXPECT_EQ(LoadText(WithLine(RecordLine(kStartLinear, 0, Bytes(122, 0)))).result, kMoxiInvalidFile);
}

TEST(MoxiFile, DataMustCoverEveryAddressBelowTheCountExactlyOnce) {
  // The information record lies at 16 .. 66; the holes below lie after it, so
  // that only the coverage rule can refuse these files.
  const Bytes image = Image(128);
  const auto part = [&](size_t from, size_t to) {
    return Bytes(image.begin() + static_cast<long>(from), image.begin() + static_cast<long>(to));
  };
  const auto load = [&](std::initializer_list<std::pair<size_t, size_t>> ranges) {
    HexBuilder hex;
    for (const auto& [from, to] : ranges) hex.Record(kData, static_cast<uint16_t>(from), part(from, to));
    return LoadText(hex.End().Text());
  };
  // Out of order is fine.
  const Loaded reordered = load({{80, 128}, {0, 80}});
  EXPECT_EQ(reordered.result, kMoxiOk);
  EXPECT_EQ(reordered.size, 128u);
  // A hole at 80 .. 95: the count (112) does not reach the highest address.
  EXPECT_EQ(load({{0, 80}, {96, 128}}).result, kMoxiInvalidFile);
  // The bytes 72 .. 79 twice and a hole at 80 .. 87: the count still reaches
  // the highest address, only the overlap gives it away.
  EXPECT_EQ(load({{0, 80}, {72, 80}, {88, 128}}).result, kMoxiInvalidFile);
  // A data record without bytes writes nothing, wherever its address lies.
  const Loaded empty = load({{0, 64}, {64, 128}, {200, 200}});
  EXPECT_EQ(empty.result, kMoxiOk);
  EXPECT_EQ(empty.size, 128u);
}

TEST(MoxiFile, OnlyDataUnderBaseZeroCountAndReadingStopsAtTheEndRecord) {
  const Bytes image = Image(96);
  const Bytes first(image.begin(), image.begin() + 48);
  const Bytes second(image.begin() + 48, image.end());
  // Data behind a non-zero base are skipped; a base of zero takes data again.
  EXPECT_EQ(LoadText(HexBuilder()
                         .Record(kData, 0, first)
                         .Record(kLinearAddress, 0, {0x00, 0x01})
                         .Record(kData, 0, Bytes(32, 0xEE))
                         .Record(kSegmentAddress, 0, {0x10, 0x00})
                         .Record(kData, 0, Bytes(32, 0xEE))
                         .Record(kSegmentAddress, 0, {0x00, 0x00})
                         .Record(kData, 48, second)
                         .End()
                         .Text())
                .size,
            96u);
  // Everything after the end record is left unread, garbage included.
  EXPECT_EQ(LoadText(HexBuilder().Record(kData, 0, image).End().Line("not a record").Text()).size, 96u);
  // All data above 64 KiB: nothing loads and no record is found.
  EXPECT_EQ(
      LoadText(HexBuilder().Record(kLinearAddress, 0, {0x00, 0x01}).Record(kData, 0, image).End().Text())
          .result,
      kMoxiInvalidFile);
}

TEST(MoxiFile, InformationRecordRules) {
  Info old;
  old.recordVersion = 1;
  Info second;
  second.fwVersion = 0x99;

  // A record with a bad sum is passed over; the next good one is taken.
  Bytes twoCookies = Image(160);
  const Bytes bad = InfoRecord({}, true);
  const Bytes good = InfoRecord(second);
  std::copy(bad.begin(), bad.end(), twoCookies.begin());
  std::copy(good.begin(), good.end(), twoCookies.begin() + 80);
  const Loaded taken = LoadText(FileText(twoCookies));
  EXPECT_EQ(taken.result, kMoxiOk);
  EXPECT_EQ(taken.fwVersion, 0x99);

  // Byte 50 lies outside the sum.
  Bytes lastByte = InfoRecord({});
  lastByte[50] ^= 0xFF;
  EXPECT_EQ(LoadText(FileText(Image(100, lastByte))).result, kMoxiOk);

  EXPECT_EQ(LoadText(FileText(Image(100, InfoRecord(old)))).result, kMoxiInvalidFile);
  EXPECT_EQ(LoadText(FileText(Image(100, InfoRecord({}, true)))).result, kMoxiInvalidFile);
  // The record must fit before the end of the data.
  const Bytes record = InfoRecord({});
  EXPECT_EQ(LoadText(FileText(Image(66, Bytes(record.begin(), record.begin() + 50), 16))).result,
            kMoxiInvalidFile);
  EXPECT_EQ(LoadText(FileText(Image(67, InfoRecord({}), 16))).result, kMoxiOk);
  // The cookie is compared exactly (byte 1 is a high byte: the sum stays good).
  Bytes lowerCase = InfoRecord({});
  lowerCase[1] = 'm';
  EXPECT_EQ(LoadText(FileText(Image(100, lowerCase))).result, kMoxiInvalidFile);
  EXPECT_EQ(LoadText(HexBuilder().End().Text()).result, kMoxiInvalidFile);
}

TEST(MoxiFile, NothingIsHandedOutUnlessLoaded) {
  Info old;
  old.recordVersion = 1;
  TempFile file(FileText(Image(100, InfoRecord(old))));
  CMoxiFile moxi(file.path());
  uint8_t b = 0;
  uint16_t w = 0;
  uint32_t size = 0;
  EXPECT_EQ(moxi.GetInfo(b, b, w, size, b), kMoxiFileNotLoaded);
  ASSERT_EQ(moxi.Load(), kMoxiInvalidFile);
  EXPECT_EQ(moxi.GetInfo(b, b, w, size, b), kMoxiFileNotLoaded);
  uint8_t buffer[32];
  uint32_t count = sizeof buffer;
  EXPECT_EQ(moxi.Read(buffer, count), kMoxiReadPastEnd);
}

}  // namespace
