// The benchmark's reference: one plain pass over a HEX file that validates
// every record and nothing else, the least any loader has to do. A record is
// ":" then hex digits only, as many as its count says, and a correct checksum,
// then the line end ("\n" or "\r\n"). The digits are checked and summed 16 at
// a time with SSE2 (one table look-up per character without it). Prints the
// number of records; exit status 1 on a bad record or an unreadable file.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t kChunkBytes = 1 << 20;
constexpr size_t kMaxLine = 1 + 2 * (255 + 5) + 2;

constexpr std::array<int8_t, 256> MakeDigits() {
  std::array<int8_t, 256> digits{};
  for (int8_t& d : digits) d = -1;
  for (int c = '0'; c <= '9'; ++c) digits[c] = static_cast<int8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) digits[c] = static_cast<int8_t>(c - 'A' + 10);
  for (int c = 'a'; c <= 'f'; ++c) digits[c] = static_cast<int8_t>(c - 'a' + 10);
  return digits;
}
constexpr std::array<int8_t, 256> kDigits = MakeDigits();

int Byte(const unsigned char* text) { return kDigits[text[0]] * 16 | kDigits[text[1]]; }

// Sum of the bytes written as `count` digit pairs at `text`; negative when a
// character is no hex digit.
int SumPairs(const unsigned char* text, size_t count) {
  int invalid = 0;
  unsigned sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  __m128i valid = _mm_set1_epi8(-1);
  __m128i sums = _mm_setzero_si128();
  for (; i + 8 <= count; i += 8) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * i));
    const __m128i digit = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    valid = _mm_and_si128(valid, _mm_or_si128(isDigit, isLetter));
    const __m128i value = _mm_or_si128(_mm_and_si128(isDigit, digit),
                                       _mm_andnot_si128(isDigit, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // The first digit of a pair is worth 16 times the second.
    const __m128i high = _mm_and_si128(value, _mm_set1_epi16(0x00FF));
    sums = _mm_add_epi16(sums, _mm_add_epi16(_mm_slli_epi16(high, 4), _mm_srli_epi16(value, 8)));
  }
  if (_mm_movemask_epi8(valid) != 0xFFFF) return -1;
  const __m128i halves = _mm_sad_epu8(_mm_and_si128(sums, _mm_set1_epi16(0x00FF)), _mm_setzero_si128());
  sum = static_cast<unsigned>(_mm_cvtsi128_si32(halves) + _mm_extract_epi16(halves, 4));
#endif
  for (; i < count; ++i) {
    const int value = Byte(text + 2 * i);
    invalid |= value;
    sum += static_cast<unsigned>(value);
  }
  return invalid < 0 ? -1 : static_cast<int>(sum & 0xFF);
}

// Whether the line (its line feed excluded) is one valid record.
bool ValidRecord(const unsigned char* line, size_t length) {
  if (length > 0 && line[length - 1] == '\r') --length;
  if (length < 11 || line[0] != ':') return false;
  const int count = Byte(line + 1);
  if (count < 0 || length != 1 + 2 * (static_cast<size_t>(count) + 5)) return false;
  return SumPairs(line + 1, static_cast<size_t>(count) + 5) == 0;
}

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
  std::setvbuf(file, nullptr, _IONBF, 0);
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunkBytes]);
  uint64_t records = 0;
  uint64_t line = 1;
  size_t kept = 0;  // the start of a line that the last read cut off
  bool failed = false;
  bool atEnd = false;
  while (!failed && !atEnd) {
    const size_t got = std::fread(chunk.get() + kept, 1, kChunkBytes - kept, file);
    atEnd = got == 0;
    const unsigned char* at = chunk.get();
    const unsigned char* const end = at + kept + got;
    while (!failed) {
      const auto* feed =
          static_cast<const unsigned char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      if (!feed && !atEnd) break;
      const unsigned char* lineEnd = feed ? feed : end;
      if (lineEnd == at && !feed) break;  // nothing after the last line feed
      failed = !ValidRecord(at, static_cast<size_t>(lineEnd - at));
      if (!failed) {
        ++records;
        ++line;
      }
      if (!feed) break;
      at = feed + 1;
    }
    kept = static_cast<size_t>(end - at);
    if (kept > kMaxLine) failed = true;
    std::memmove(chunk.get(), at, kept);
  }
  const bool readFailed = std::ferror(file) != 0;
  std::fclose(file);
  if (readFailed || failed) {
    std::fprintf(stderr, "%s: bad record at line %llu\n", argv[1], static_cast<unsigned long long>(line));
    return 1;
  }
  std::printf("%llu records\n", static_cast<unsigned long long>(records));
  return 0;
}
