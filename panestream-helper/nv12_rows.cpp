#include "panestream-helper/nv12_rows.hpp"

#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quelby::panestream {

namespace {

inline std::uint8_t luma_of(const std::uint8_t* p) {
  const int b = p[0], g = p[1], r = p[2];
  return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
}

// Floor divisions are arithmetic shifts.
inline int u_of(const std::uint8_t* p) {
  const int b = p[0], g = p[1], r = p[2];
  return (112 * b - 26 * r - 86 * g + 128) >> 8;
}

inline int v_of(const std::uint8_t* p) {
  const int b = p[0], g = p[1], r = p[2];
  return (112 * r - 102 * g - 10 * b + 128) >> 8;
}

// Blocks [first, rows.blocks) pixel by pixel; the chroma is the rounded mean of the four pixels'
// own chroma.
void convert_blocks_plain(const Nv12RowPair& rows, std::size_t first) {
  for (std::size_t c = first; c < rows.blocks; ++c) {
    const std::uint8_t* t = rows.top + 8 * c;
    const std::uint8_t* b = rows.bottom + 8 * c;
    rows.luma_top[2 * c] = luma_of(t);
    rows.luma_top[2 * c + 1] = luma_of(t + 4);
    rows.luma_bottom[2 * c] = luma_of(b);
    rows.luma_bottom[2 * c + 1] = luma_of(b + 4);
    const int u = u_of(t) + u_of(t + 4) + u_of(b) + u_of(b + 4);
    const int v = v_of(t) + v_of(t + 4) + v_of(b) + v_of(b + 4);
    rows.chroma[2 * c] = static_cast<std::uint8_t>(((u + 2) >> 2) + 128);
    rows.chroma[2 * c + 1] = static_cast<std::uint8_t>(((v + 2) >> 2) + 128);
  }
}

}  // namespace

void convert_nv12_rows_plain(const Nv12RowPair& rows) { convert_blocks_plain(rows, 0); }

#if defined(__x86_64__)

// The vector kernels split each 16-bit lane of B G R A bytes into its even bytes (blue, red) and
// odd bytes (green, alpha), and form each pixel's weighted sum with one multiply-add per half:
// the coefficient pairs below are (blue, red) and (green, alpha). Every intermediate value fits
// a signed 16-bit lane, so the results equal the plain formula exactly.
namespace {

constexpr int pair(int low, int high) {
  return static_cast<int>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16) |
                          static_cast<std::uint16_t>(low));
}
constexpr int y_even = pair(16, 47), y_odd = pair(157, 0);
constexpr int u_even = pair(112, -26), u_odd = pair(-86, 0);
constexpr int v_even = pair(-10, 112), v_odd = pair(-102, 0);

struct Sse2Pixels {
  __m128i y;  // four luma values, 32 bits each
  __m128i u;  // four per-pixel U values
  __m128i v;
};

// Each pixel's weighted sum plus the rounding 128, 32 bits a pixel.
inline __m128i sse2_weigh(__m128i even, __m128i odd, int e, int o) {
  return _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(even, _mm_set1_epi32(e)), _mm_madd_epi16(odd, _mm_set1_epi32(o))),
                       _mm_set1_epi32(128));
}

inline Sse2Pixels sse2_pixels(const std::uint8_t* p) {
  const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i even = _mm_and_si128(px, _mm_set1_epi16(0x00FF));
  const __m128i odd = _mm_srli_epi16(px, 8);
  return {_mm_add_epi32(_mm_srli_epi32(sse2_weigh(even, odd, y_even, y_odd), 8), _mm_set1_epi32(16)),
          _mm_srai_epi32(sse2_weigh(even, odd, u_even, u_odd), 8), _mm_srai_epi32(sse2_weigh(even, odd, v_even, v_odd), 8)};
}

// Eight pixels of one row: eight luma values as 16-bit lanes, and the U and V sums of their four
// horizontal pairs as 32-bit lanes.
struct Sse2Eight {
  __m128i y;
  __m128i u;
  __m128i v;
};

inline Sse2Eight sse2_eight(const std::uint8_t* p) {
  const Sse2Pixels a = sse2_pixels(p), b = sse2_pixels(p + 16);
  const __m128i ones = _mm_set1_epi16(1);
  return {_mm_packs_epi32(a.y, b.y), _mm_madd_epi16(_mm_packs_epi32(a.u, b.u), ones),
          _mm_madd_epi16(_mm_packs_epi32(a.v, b.v), ones)};
}

// Four blocks' U and V from the pair sums of both rows, as (U, V) 16-bit pairs.
inline __m128i sse2_chroma(const Sse2Eight& top, const Sse2Eight& bottom) {
  const __m128i two = _mm_set1_epi32(2), mid = _mm_set1_epi32(128);
  const __m128i u = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(top.u, bottom.u), two), 2), mid);
  const __m128i v = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(top.v, bottom.v), two), 2), mid);
  return _mm_or_si128(u, _mm_slli_epi32(v, 16));
}

}  // namespace

void convert_nv12_rows_sse2(const Nv12RowPair& rows) {
  constexpr std::size_t step = 8;  // blocks: 16 pixels a row
  std::size_t c = 0;
  for (; c + step <= rows.blocks; c += step) {
    const std::size_t at = 8 * c;
    const Sse2Eight t0 = sse2_eight(rows.top + at), t1 = sse2_eight(rows.top + at + 32);
    const Sse2Eight b0 = sse2_eight(rows.bottom + at), b1 = sse2_eight(rows.bottom + at + 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.luma_top + 2 * c), _mm_packus_epi16(t0.y, t1.y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.luma_bottom + 2 * c), _mm_packus_epi16(b0.y, b1.y));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.chroma + 2 * c),
                     _mm_packus_epi16(sse2_chroma(t0, b0), sse2_chroma(t1, b1)));
  }
  convert_blocks_plain(rows, c);
}

namespace {

// The same kernels on 256-bit vectors. Packing works within each 128-bit half, so every pack is
// followed by a quadword permutation that puts the halves back in pixel order.
#define QUELBY_AVX2 __attribute__((target("avx2")))

struct Avx2Pixels {
  __m256i y;
  __m256i u;
  __m256i v;
};

QUELBY_AVX2 inline __m256i avx2_weigh(__m256i even, __m256i odd, int e, int o) {
  return _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(even, _mm256_set1_epi32(e)), _mm256_madd_epi16(odd, _mm256_set1_epi32(o))),
      _mm256_set1_epi32(128));
}

QUELBY_AVX2 inline Avx2Pixels avx2_pixels(const std::uint8_t* p) {
  const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i even = _mm256_and_si256(px, _mm256_set1_epi16(0x00FF));
  const __m256i odd = _mm256_srli_epi16(px, 8);
  return {_mm256_add_epi32(_mm256_srli_epi32(avx2_weigh(even, odd, y_even, y_odd), 8), _mm256_set1_epi32(16)),
          _mm256_srai_epi32(avx2_weigh(even, odd, u_even, u_odd), 8),
          _mm256_srai_epi32(avx2_weigh(even, odd, v_even, v_odd), 8)};
}

QUELBY_AVX2 inline __m256i in_order(__m256i packed) { return _mm256_permute4x64_epi64(packed, 0b11'01'10'00); }

struct Avx2Sixteen {
  __m256i y;  // sixteen luma values, 16 bits each
  __m256i u;  // U sums of eight horizontal pairs, 32 bits each
  __m256i v;
};

QUELBY_AVX2 inline Avx2Sixteen avx2_sixteen(const std::uint8_t* p) {
  const Avx2Pixels a = avx2_pixels(p), b = avx2_pixels(p + 32);
  const __m256i ones = _mm256_set1_epi16(1);
  return {in_order(_mm256_packs_epi32(a.y, b.y)), _mm256_madd_epi16(in_order(_mm256_packs_epi32(a.u, b.u)), ones),
          _mm256_madd_epi16(in_order(_mm256_packs_epi32(a.v, b.v)), ones)};
}

QUELBY_AVX2 inline __m256i avx2_chroma(const Avx2Sixteen& top, const Avx2Sixteen& bottom) {
  const __m256i two = _mm256_set1_epi32(2), mid = _mm256_set1_epi32(128);
  const __m256i u =
      _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(top.u, bottom.u), two), 2), mid);
  const __m256i v =
      _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(top.v, bottom.v), two), 2), mid);
  return _mm256_or_si256(u, _mm256_slli_epi32(v, 16));
}

}  // namespace

QUELBY_AVX2 void convert_nv12_rows_avx2(const Nv12RowPair& rows) {
  constexpr std::size_t step = 16;  // blocks: 32 pixels a row
  std::size_t c = 0;
  for (; c + step <= rows.blocks; c += step) {
    const std::size_t at = 8 * c;
    const Avx2Sixteen t0 = avx2_sixteen(rows.top + at), t1 = avx2_sixteen(rows.top + at + 64);
    const Avx2Sixteen b0 = avx2_sixteen(rows.bottom + at), b1 = avx2_sixteen(rows.bottom + at + 64);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.luma_top + 2 * c), in_order(_mm256_packus_epi16(t0.y, t1.y)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.luma_bottom + 2 * c),
                        in_order(_mm256_packus_epi16(b0.y, b1.y)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.chroma + 2 * c),
                        in_order(_mm256_packus_epi16(avx2_chroma(t0, b0), avx2_chroma(t1, b1))));
  }
  Nv12RowPair rest = rows;
  rest.top += 8 * c;
  rest.bottom += 8 * c;
  rest.blocks -= static_cast<std::uint32_t>(c);
  rest.luma_top += 2 * c;
  rest.luma_bottom += 2 * c;
  rest.chroma += 2 * c;
  convert_nv12_rows_sse2(rest);
}

#undef QUELBY_AVX2

bool avx2_available() { return __builtin_cpu_supports("avx2"); }

Nv12RowConverter best_nv12_row_converter() {
  static const Nv12RowConverter best = avx2_available() ? convert_nv12_rows_avx2 : convert_nv12_rows_sse2;
  return best;
}

#else

Nv12RowConverter best_nv12_row_converter() { return convert_nv12_rows_plain; }

#endif

}  // namespace quelby::panestream
