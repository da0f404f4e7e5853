// The benchmark's baseline: one plain pass over a HEX file that only checks
// every record's checksum, the least any loader has to do. Prints the number
// of records; exit status 1 on a bad record or an unreadable file.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace {

constexpr size_t kChunkBytes = 1 << 20;
constexpr int8_t kNotDigit = -1;

constexpr std::array<int8_t, 256> MakeDigits() {
  std::array<int8_t, 256> digits{};
  for (int8_t& d : digits) d = kNotDigit;
  for (int c = '0'; c <= '9'; ++c) digits[c] = static_cast<int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) digits[c] = static_cast<int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) digits[c] = static_cast<int8_t>(c - 'a' + 10);
  return digits;
}
constexpr std::array<int8_t, 256> kDigits = MakeDigits();

struct Checker {
  bool inRecord = false;
  bool failed = false;
  uint32_t digits = 0;
  uint32_t high = 0;
  uint32_t sum = 0;
  uint64_t records = 0;
  uint64_t line = 1;

  void EndLine() {
    if (inRecord) {
      if (digits < 10 || digits % 2 != 0 || (sum & 0xFF) != 0) failed = true;
      ++records;
    }
    inRecord = false;
    ++line;
  }

  void Feed(const unsigned char* bytes, size_t length) {
    for (size_t i = 0; i < length && !failed; ++i) {
      const unsigned char c = bytes[i];
      if (c == '\n') {
        EndLine();
      } else if (c == ':' && !inRecord) {
        inRecord = true;
        digits = sum = 0;
      } else if (inRecord && c != '\r') {
        const int8_t d = kDigits[c];
        if (d == kNotDigit) {
          failed = true;
        } else if (digits++ % 2 == 0) {
          high = static_cast<uint32_t>(d);
        } else {
          sum += high << 4 | static_cast<uint32_t>(d);
        }
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hexcheck FILE\n");
    return 2;
  }
  FILE* file = std::fopen(argv[1], "rb");
  if (!file) {
    std::perror(argv[1]);
    return 1;
  }
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunkBytes]);
  Checker checker;
  size_t got = 0;
  while (!checker.failed && (got = std::fread(chunk.get(), 1, kChunkBytes, file)) > 0)
    checker.Feed(chunk.get(), got);
  const bool readFailed = std::ferror(file) != 0;
  std::fclose(file);
  if (!checker.failed) checker.EndLine();  // a last line without a line feed
  if (readFailed || checker.failed) {
    std::fprintf(stderr, "%s: bad record at line %llu\n", argv[1],
                 static_cast<unsigned long long>(checker.line));
    return 1;
  }
  std::printf("%llu records\n", static_cast<unsigned long long>(checker.records));
  return 0;
}
