#include "image/hexrecord.h"

#if defined(TOLVANEX_HEX_VECTOR)
#include <emmintrin.h>
#endif

namespace {

// ":" LL AAAA TT CC
constexpr size_t kRecordFrameChars = 11;
constexpr size_t kLinearAddressBytes = 2;

// The byte written as two hex digits at `text`; negative when either is not
// a hex digit.
int HexByte(const char* text) {
  const int high = kHexDigits[static_cast<uint8_t>(text[0])];
  const int low = kHexDigits[static_cast<uint8_t>(text[1])];
  return high * 16 | low;
}

// The checks both parsers make before the digits: the frame, and a count
// whose bytes all lie inside the line. The number of digits after ":", or 0.
size_t RecordDigits(const char* line, size_t length) {
  if (length < kRecordFrameChars || line[0] != ':') return 0;
  const int count = HexByte(line + 1);
  if (count < 0 || static_cast<size_t>(count) > kMaxRecordData) return 0;
  const size_t digits = kRecordFrameChars - 1 + 2 * static_cast<size_t>(count);
  return length < 1 + digits ? 0 : digits;
}

// The checks both parsers make after the digits.
bool RecordComplete(const HexRecord& record, unsigned sum) {
  if ((sum & 0xFF) != 0) return false;
  return record.type() != kRecordExtendedLinear || record.length() >= kLinearAddressBytes;
}

#if defined(TOLVANEX_HEX_VECTOR)

// Sixteen characters as eight bytes, each in a 16-bit lane; clears bytes of
// `valid` where a character is no hex digit.
__m128i PairValues(__m128i chars, __m128i& valid) {
  const __m128i digit = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
  const __m128i letter = _mm_sub_epi8(_mm_or_si128(chars, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
  valid = _mm_and_si128(valid, _mm_or_si128(isDigit, isLetter));
  const __m128i value = _mm_or_si128(_mm_and_si128(isDigit, digit),
                                     _mm_andnot_si128(isDigit, _mm_add_epi8(letter, _mm_set1_epi8(10))));
  // Little-endian lanes: the first digit of each pair is the low byte.
  const __m128i high = _mm_and_si128(value, _mm_set1_epi16(0x00FF));
  return _mm_or_si128(_mm_slli_epi16(high, 4), _mm_srli_epi16(value, 8));
}

void StoreBytes(uint8_t* to, __m128i pairs) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(pairs, pairs));
}

#endif

}  // namespace

bool ParseRecordScalar(const char* line, size_t length, HexRecord& record) {
  const size_t digits = RecordDigits(line, length);
  if (digits == 0) return false;
  // Digits are checked once at the end: a bad digit makes `invalid` negative.
  int invalid = 0;
  unsigned sum = 0;
  const char* text = line + 1;
  for (size_t i = 0; i < digits / 2; ++i, text += 2) {
    const int value = HexByte(text);
    invalid |= value;
    sum += static_cast<unsigned>(value);
    record.bytes[i] = static_cast<uint8_t>(value);
  }
  return invalid >= 0 && RecordComplete(record, sum);
}

#if defined(TOLVANEX_HEX_VECTOR)

bool ParseRecordVector(const char* line, size_t length, HexRecord& record) {
  constexpr size_t kChunk = 16;
  // Records of up to two data bytes (their lines end before 16 digits), and
  // what is no record at all, go the scalar way.
  if (length < 1 + kChunk || line[0] != ':') return ParseRecordScalar(line, length, record);
  // The first 16 digits are converted before the count among them is looked
  // at: the common record has them all.
  const char* text = line + 1;
  __m128i valid = _mm_set1_epi8(-1);
  __m128i sums = PairValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), valid);
  if ((_mm_movemask_epi8(valid) & 0x3) != 0x3) return false;
  const size_t count = static_cast<size_t>(_mm_cvtsi128_si32(sums) & 0xFF);
  const size_t digits = kRecordFrameChars - 1 + 2 * count;
  if (count > kMaxRecordData || length < 1 + digits) return false;
  if (digits < kChunk) return ParseRecordScalar(line, length, record);
  StoreBytes(record.bytes, sums);
  size_t at = kChunk;
  for (; at + kChunk <= digits; at += kChunk) {
    const __m128i pairs = PairValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)), valid);
    StoreBytes(record.bytes + at / 2, pairs);
    sums = _mm_add_epi16(sums, pairs);
  }
  if (at < digits) {
    // The last chunk ends at the checksum and so reads nothing past the line;
    // the pairs it shares with the chunk before count once in the sum.
    static constexpr uint16_t kLaterPairs[16] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    const size_t start = digits - kChunk;
    const size_t shared = (at - start) / 2;
    const __m128i pairs = PairValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + start)), valid);
    StoreBytes(record.bytes + start / 2, pairs);
    const __m128i later = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaterPairs + 8 - shared));
    sums = _mm_add_epi16(sums, _mm_and_si128(pairs, later));
  }
  if (_mm_movemask_epi8(valid) != 0xFFFF) return false;
  // Only the sum's low byte counts, and the lanes' high bytes add multiples of 256.
  const __m128i halves = _mm_sad_epu8(_mm_and_si128(sums, _mm_set1_epi16(0x00FF)), _mm_setzero_si128());
  const unsigned sum = static_cast<unsigned>(_mm_cvtsi128_si32(halves) + _mm_extract_epi16(halves, 4));
  return RecordComplete(record, sum);
}

#endif
