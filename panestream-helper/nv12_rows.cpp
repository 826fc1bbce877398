#include "panestream-helper/nv12_rows.hpp"

#include <atomic>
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

void convert_nv12_rows_sse2(const Nv12RowPair& pair) {
  const Nv12RowPair rows = pair;  // as in the AVX2 kernel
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

// The 256-bit kernel works in 16-bit lanes, one pixel each. One multiply-add of unsigned bytes by
// signed bytes gives each pixel two partial sums, (blue, green) and (red, alpha), which a
// multiply-add by ones joins. For chroma the pixel bytes are the unsigned side and the weights the
// signed one; every chroma sum lies within ±28 560 and fits a signed lane as it is. Green's luma
// weight 157 is beyond a signed byte, so for luma the weights (all positive) are the unsigned side
// and the pixel bytes, shifted by −128 with one exclusive or, the signed one: the sum is then the
// luma sum less 128 × 220, within ±28 160, and adding 128 × 220 back with the rounding and the
// offset 16 × 256 leaves a value below 2^16 that the 16-bit lanes hold exactly once read as
// unsigned.
#define QUELBY_AVX2 __attribute__((target("avx2")))

constexpr int coefficient_bytes(int blue, int green, int red) {
  return static_cast<int>(static_cast<std::uint8_t>(blue) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(green)) << 8 |
                          static_cast<std::uint32_t>(static_cast<std::uint8_t>(red)) << 16);
}
constexpr int y_bytes = coefficient_bytes(16, 157, 47);
constexpr int luma_weight_sum = 16 + 157 + 47;
constexpr int u_bytes = coefficient_bytes(112, -86, -26);
constexpr int v_bytes = coefficient_bytes(-10, -102, 112);

// Sixteen pixels of one row (two loads of eight) as 16-bit lanes in the order the in-lane
// packing leaves them: pixels 0–3 and 8–11 in the low half, 4–7 and 12–15 in the high.
struct Avx2Row16 {
  __m256i y;  // luma, final values
  __m256i u;  // each pixel's own U, before the 2 × 2 mean
  __m256i v;
};

// Joins the two partial sums of each pixel, as 32-bit lanes, then packs them to 16 bits (the sums
// fit): pixels 0–3 of `x` and of `y` in the low half, 4–7 of each in the high.
QUELBY_AVX2 inline __m256i join(__m256i x, __m256i y) {
  const __m256i ones = _mm256_set1_epi16(1);
  return _mm256_packs_epi32(_mm256_madd_epi16(x, ones), _mm256_madd_epi16(y, ones));
}

QUELBY_AVX2 inline Avx2Row16 avx2_row16(const std::uint8_t* p) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i cy = _mm256_set1_epi32(y_bytes), cu = _mm256_set1_epi32(u_bytes), cv = _mm256_set1_epi32(v_bytes);
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i y = join(_mm256_maddubs_epi16(cy, _mm256_xor_si256(a, flip)), _mm256_maddubs_epi16(cy, _mm256_xor_si256(b, flip)));
  const __m256i u = join(_mm256_maddubs_epi16(a, cu), _mm256_maddubs_epi16(b, cu));
  const __m256i v = join(_mm256_maddubs_epi16(a, cv), _mm256_maddubs_epi16(b, cv));
  const __m256i rounding = _mm256_set1_epi16(128);
  const __m256i luma_offset = _mm256_set1_epi16(static_cast<short>(128 * luma_weight_sum + 128 + 16 * 256));
  return {_mm256_srli_epi16(_mm256_add_epi16(y, luma_offset), 8),
          _mm256_srai_epi16(_mm256_add_epi16(u, rounding), 8), _mm256_srai_epi16(_mm256_add_epi16(v, rounding), 8)};
}

// Eight blocks' chroma from sixteen pixels of both rows: neighbouring lanes are horizontal pixel
// pairs, so U's pair sums land in the low lane of each 32-bit pair and V's in the high one; then
// the rounded mean of four with the offset 128 (512 / 4 added before the shift).
QUELBY_AVX2 inline __m256i avx2_chroma8(const Avx2Row16& top, const Avx2Row16& bottom) {
  const __m256i u = _mm256_add_epi16(top.u, bottom.u), v = _mm256_add_epi16(top.v, bottom.v);
  const __m256i uv = _mm256_blend_epi16(_mm256_add_epi16(u, _mm256_srli_epi32(u, 16)),
                                        _mm256_add_epi16(v, _mm256_slli_epi32(v, 16)), 0b1010'1010);
  return _mm256_srai_epi16(_mm256_add_epi16(uv, _mm256_set1_epi16(2 + 512)), 2);
}

// Both rows are read a little ahead of use: the processor's own prefetching alone leaves a
// large picture's conversion waiting for memory. A prefetch never faults, even past the rows, and
// the address is formed as an integer so that no pointer leaves its array.
constexpr std::uintptr_t prefetch_distance = 2048;

QUELBY_AVX2 inline void prefetch_ahead(const std::uint8_t* at) {
  const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(at) + prefetch_distance;
  _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(ahead + 64), _MM_HINT_T0);
}

// After packing two sets of sixteen, each 32-bit group of the bytes is in the order
// 0, 2, 4, 6, 1, 3, 5, 7.
QUELBY_AVX2 inline __m256i avx2_in_order(__m256i packed) {
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

}  // namespace

QUELBY_AVX2 void convert_nv12_rows_avx2(const Nv12RowPair& pair) {
  // A copy: the byte stores below could otherwise alias the caller's pointers.
  const Nv12RowPair rows = pair;
  constexpr std::size_t step = 16;  // blocks: 32 pixels a row
  std::size_t c = 0;
  for (; c + step <= rows.blocks; c += step) {
    const std::size_t at = 8 * c;
    prefetch_ahead(rows.top + at);
    prefetch_ahead(rows.bottom + at);
    const Avx2Row16 t0 = avx2_row16(rows.top + at), t1 = avx2_row16(rows.top + at + 64);
    const Avx2Row16 b0 = avx2_row16(rows.bottom + at), b1 = avx2_row16(rows.bottom + at + 64);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.luma_top + 2 * c), avx2_in_order(_mm256_packus_epi16(t0.y, t1.y)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.luma_bottom + 2 * c),
                        avx2_in_order(_mm256_packus_epi16(b0.y, b1.y)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.chroma + 2 * c),
                        avx2_in_order(_mm256_packus_epi16(avx2_chroma8(t0, b0), avx2_chroma8(t1, b1))));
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

#endif

VectorPath best_vector_path() {
#if defined(__x86_64__)
  static const VectorPath best = __builtin_cpu_supports("avx2") ? VectorPath::avx2 : VectorPath::sse2;
  return best;
#else
  return VectorPath::plain;
#endif
}

namespace {

VectorPath lower(VectorPath a, VectorPath b) { return static_cast<int>(a) < static_cast<int>(b) ? a : b; }

std::atomic<VectorPath>& path_limit() {
  static std::atomic<VectorPath> limit{VectorPath::avx2};
  return limit;
}

}  // namespace

VectorPath vector_path() { return lower(path_limit().load(std::memory_order_relaxed), best_vector_path()); }

VectorPath limit_vector_path(VectorPath path) {
  path_limit().store(path, std::memory_order_relaxed);
  return vector_path();
}

Nv12RowConverter nv12_row_converter(VectorPath path) {
  switch (lower(path, best_vector_path())) {
#if defined(__x86_64__)
    case VectorPath::avx2:
      return convert_nv12_rows_avx2;
    case VectorPath::sse2:
      return convert_nv12_rows_sse2;
#endif
    default:
      return convert_nv12_rows_plain;
  }
}

}  // namespace quelby::panestream
