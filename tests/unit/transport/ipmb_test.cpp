// The IPMB frame: golden bytes of a request and an answer, and what the reader
// takes from a frame and refuses.
#include "transport/ipmb.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct GoldenFrame {
  const char* name;
  IpmbHeader header;
  Bytes body;
  Bytes frame;
};

// Get Device ID bridged to the panel at 0x22 from the BMC's LUN 2 (sequence 1),
// and the panel's answer with completion code 0 and one data byte.
const GoldenFrame kGolden[] = {
    {"request", {0x22, 0x18, 0x20, 0x06, 0x01}, {}, {0x22, 0x18, 0xC6, 0x20, 0x06, 0x01, 0xD9}},
    {"answer",
     {0x20, 0x1E, 0x22, 0x04, 0x01},
     {0x00, 0x51},
     {0x20, 0x1E, 0xC2, 0x22, 0x04, 0x01, 0x00, 0x51, 0x88}},
};

TEST(IpmbFrame, WrittenAndReadAsTheGoldenBytes) {
  for (const GoldenFrame& g : kGolden) {
    SCOPED_TRACE(g.name);
    Bytes out(g.frame.size() + 3, 0xEE);
    ASSERT_EQ(WriteIpmbFrame(g.header, g.body, out), g.frame.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + g.frame.size()), g.frame);
    EXPECT_EQ(out.back(), 0xEE) << "nothing written past the frame";

    EXPECT_TRUE(IpmbChecksumsHold(g.frame));
    const auto read = ReadIpmbFrame(g.frame);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->header, g.header);
    EXPECT_EQ(Bytes(read->body.begin(), read->body.end()), g.body);
  }
}

TEST(IpmbFrame, RefusedWhereItCannotBeWholeOrDoesNotAddUp) {
  const Bytes& request = kGolden[0].frame;
  Bytes out(request.size() - 1);
  EXPECT_EQ(WriteIpmbFrame(kGolden[0].header, {}, out), 0u);

  const Bytes cut(request.begin(), request.end() - 1);
  EXPECT_FALSE(ReadIpmbFrame(cut).has_value());
  EXPECT_FALSE(IpmbChecksumsHold(cut));

  // A wrong byte on either side of the first checksum breaks one of the two sums.
  for (size_t at : {size_t{1}, size_t{4}}) {
    Bytes broken = request;
    broken[at] ^= 0x01;
    EXPECT_FALSE(IpmbChecksumsHold(broken)) << at;
  }
}

}  // namespace
