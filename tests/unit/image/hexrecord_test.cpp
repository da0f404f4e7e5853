#include "image/hexrecord.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "hex_fixture.h"

namespace {

using hexfix::Bytes;
using hexfix::RecordLine;

using Parser = bool (*)(const char*, size_t, HexRecord&);

struct NamedParser {
  const char* name;
  Parser parse;
};

// Every parser this build has; the vector one only where the machine has it.
std::vector<NamedParser> Parsers() {
  std::vector<NamedParser> parsers = {{"scalar", ParseRecordScalar}};
#if defined(TOLVANEX_HEX_VECTOR)
  parsers.push_back({"vector", ParseRecordVector});
#endif
  return parsers;
}

Bytes Counting(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(0xA5 + i * 29);
  return bytes;
}

// Parses `line` (its full length) with `parse`; the fields of a record taken.
struct Parsed {
  bool ok = false;
  uint8_t type = 0;
  uint16_t address = 0;
  Bytes data;
};

Parsed Parse(Parser parse, const std::string& line) {
  HexRecord record;
  Parsed parsed;
  parsed.ok = parse(line.data(), line.size(), record);
  if (parsed.ok) {
    parsed.type = record.type();
    parsed.address = record.address();
    parsed.data.assign(record.data(), record.data() + record.length());
  }
  return parsed;
}

// Every data length a record may have, at every address form, is read back
// exactly, with any line end or trailing text after it.
TEST(HexRecordTest, ValidRecordsReadBack) {
  for (const NamedParser& parser : Parsers()) {
    SCOPED_TRACE(parser.name);
    for (size_t count = 0; count <= kMaxRecordData; ++count) {
      SCOPED_TRACE(count);
      const Bytes data = Counting(count);
      for (const char* tail : {"", "\n", "\r\n", " words"}) {
        const Parsed parsed = Parse(parser.parse, RecordLine(kRecordData, 0xBEEF, data) + tail);
        EXPECT_TRUE(parsed.ok);
        EXPECT_EQ(parsed.type, kRecordData);
        EXPECT_EQ(parsed.address, 0xBEEF);
        EXPECT_EQ(parsed.data, data);
      }
    }
  }
}

TEST(HexRecordTest, RefusedLines) {
  const std::string record32 = RecordLine(kRecordData, 0x1234, Counting(32));
  struct Case {
    const char* name;
    std::string line;
    bool ok;
  };
  const Case cases[] = {
      {"end record", ":00000001FF", true},
      {"lower-case digits", ":0100000055aa", true},
      {"no colon", "0100000055AA", false},
      {"shorter than a frame", ":00000001F", false},
      {"count above 64", RecordLine(kRecordData, 0, Bytes(65, 0)), false},
      {"count not hex", ":G0000001FF", false},
      {"line ends before the checksum", record32.substr(0, record32.size() - 1), false},
      {"bad checksum", RecordLine(kRecordData, 0, {1, 2}, 0x00), false},
      {"sum wrapping past 0xFF", RecordLine(kRecordData, 0, {0xFF, 0xFF}, 0x00), true},
      {"linear address with one byte", RecordLine(kRecordExtendedLinear, 0, {0}), false},
      {"linear address with two bytes", RecordLine(kRecordExtendedLinear, 0, {0, 1}), true},
      {"other type with one byte", RecordLine(kRecordStartLinear, 0, {0}), true},
  };
  for (const NamedParser& parser : Parsers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(parser.name) + ": " + c.name);
      EXPECT_EQ(Parse(parser.parse, c.line).ok, c.ok);
    }
  }
}

// A character next to a hex digit range, or one with its top bit set, put in
// place of each digit in turn, is refused wherever it stands (the vector
// parser checks 16 characters at a time and its last block overlaps the one
// before).
TEST(HexRecordTest, EveryDigitIsChecked) {
  const char notDigits[] = {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\n', '\xB0', '\xC1', '\xE1'};
  for (const size_t count : {3, 16, 21, 32}) {
    const std::string line = RecordLine(kRecordData, 0x0100, Counting(count));
    for (const NamedParser& parser : Parsers()) {
      for (size_t at = 1; at < line.size(); ++at) {
        for (const char c : notDigits) {
          std::string bad = line;
          bad[at] = c;
          SCOPED_TRACE(std::string(parser.name) + ": " + bad);
          EXPECT_FALSE(Parse(parser.parse, bad).ok);
        }
      }
    }
  }
}

// The parsers agree on lines that are records, nearly records and neither:
// any count, digits of both cases, one character changed or the line cut.
TEST(HexRecordTest, ParsersAgree) {
  const std::vector<NamedParser> parsers = Parsers();
  if (parsers.size() < 2) GTEST_SKIP() << "this build has one parser only";
  std::mt19937 random(20240601);
  const std::string alphabet = "0123456789ABCDEFabcdef:G/g\r\n";
  for (int round = 0; round < 20000; ++round) {
    const size_t count = random() % (kMaxRecordData + 4);
    Bytes data(count);
    for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
    std::string line = RecordLine(static_cast<uint8_t>(random() % 6), static_cast<uint16_t>(random()), data);
    if (random() % 2) {
      for (char& c : line)
        c = random() % 2 ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
    }
    switch (random() % 4) {
      case 0:
        line[random() % line.size()] = alphabet[random() % alphabet.size()];
        break;
      case 1:
        line.resize(random() % (line.size() + 1));
        break;
      case 2:
        line += "\r\n";
        break;
      default:
        break;
    }
    SCOPED_TRACE(line);
    const Parsed expected = Parse(parsers.front().parse, line);
    for (const NamedParser& parser : parsers) {
      const Parsed parsed = Parse(parser.parse, line);
      ASSERT_EQ(parsed.ok, expected.ok) << parser.name;
      ASSERT_EQ(parsed.type, expected.type) << parser.name;
      ASSERT_EQ(parsed.address, expected.address) << parser.name;
      ASSERT_EQ(parsed.data, expected.data) << parser.name;
    }
  }
}

}  // namespace
