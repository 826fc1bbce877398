#include "panestream-helper/pixels.hpp"

#include "panestream-helper/nv12_rows.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quelby::panestream {
namespace {

constexpr std::uint32_t smallest_encode_edge = 16;
constexpr std::uint8_t black_luma = 16;
constexpr std::uint8_t neutral_chroma = 128;

std::uint32_t clamp_to_u32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::uint32_t even_encode_edge(std::uint32_t value) {
  return value < smallest_encode_edge + 1 ? smallest_encode_edge : value & ~1u;
}

std::uint32_t even_content_edge(std::uint64_t value, std::uint32_t frame) {
  if (value < 2) return 2;
  const std::uint64_t even = std::min<std::uint64_t>(value, std::max<std::uint32_t>(frame, 2)) & ~std::uint64_t{1};
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(even, frame));
}

// Exact division of a rounded box sum by its pixel count through one multiplication: for counts
// below 2^16 and sums below 256 × count, ceil(2^40 / count) gives the truncated quotient exactly.
constexpr int reciprocal_shift = 40;
constexpr std::uint64_t reciprocal_count_limit = 1u << 16;

struct BoxDivider {
  std::uint64_t count = 1;
  std::uint64_t reciprocal = 0;  // 0: divide plainly

  explicit BoxDivider(std::uint64_t n) : count(n) {
    if (n < reciprocal_count_limit) reciprocal = ((std::uint64_t{1} << reciprocal_shift) + n - 1) / n;
  }
  std::uint8_t average(std::uint64_t sum) const {
    const std::uint64_t rounded = sum + count / 2;
    return static_cast<std::uint8_t>(reciprocal ? (rounded * reciprocal) >> reciprocal_shift : rounded / count);
  }
};

// Sums of each source row over the column spans, added into `acc` (four channels per target
// column). Narrow spans get their own loops: they are the common screen-to-stream ratios.
template <class Acc>
void add_row_spans(const std::uint8_t* row, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& columns,
                   Acc* acc) {
  const std::size_t n = columns.size();
  for (std::size_t x = 0; x < n; ++x) {
    const auto [first, last] = columns[x];
    const std::uint8_t* p = row + std::size_t{first} * 4;
    Acc b = 0, g = 0, r = 0, a = 0;
    for (std::uint32_t sx = first; sx < last; ++sx, p += 4) {
      b += p[0];
      g += p[1];
      r += p[2];
      a += p[3];
    }
    Acc* out = acc + x * 4;
    out[0] += b;
    out[1] += g;
    out[2] += r;
    out[3] += a;
  }
}

using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Walks the target rows [first_row, end_row). A row whose source span repeats the previous row's
// (when enlarging) is a copy of it; any other is filled by `fill_row` (target row, first and last source row, the
// division rules). Span widths take at most a few neighbouring values, so there is one division
// rule per width, renewed when the row height changes.
template <class Division, class FillRow>
void for_each_target_row(std::uint32_t target_width, std::uint32_t first_row, std::uint32_t end_row,
                         const Spans& columns, const Spans& rows, std::uint8_t* out, FillRow fill_row) {
  const std::size_t out_row = std::size_t{target_width} * 4;
  std::uint32_t min_width = std::numeric_limits<std::uint32_t>::max(), max_width = 0;
  for (const auto& [first, last] : columns) {
    min_width = std::min(min_width, last - first);
    max_width = std::max(max_width, last - first);
  }
  std::vector<Division> divisions;
  std::uint32_t division_height = 0;
  for (std::uint32_t y = first_row; y < end_row; ++y) {
    std::uint8_t* target = out + std::size_t{y - first_row} * out_row;
    if (y > first_row && rows[y] == rows[y - 1]) {
      std::memcpy(target, target - out_row, out_row);
      continue;
    }
    const auto [first, last] = rows[y];
    if (last - first != division_height) {
      division_height = last - first;
      divisions.clear();
      for (std::uint32_t w = min_width; w <= max_width; ++w) divisions.emplace_back(std::uint64_t{w} * division_height);
    }
    fill_row(target, first, last, [&](std::uint32_t width) -> const Division& { return divisions[width - min_width]; });
  }
}

// The general scaler: per-channel sums of any box size.
template <class Acc>
void scale_rows(const BgraFrame& source, std::uint32_t target_width, std::uint32_t first_row, std::uint32_t end_row,
                const Spans& columns, const Spans& rows, std::uint8_t* out) {
  std::vector<Acc> acc(std::size_t{target_width} * 4);
  for_each_target_row<BoxDivider>(
      target_width, first_row, end_row, columns, rows, out,
      [&](std::uint8_t* target, std::uint32_t first, std::uint32_t last, auto division_for) {
        std::fill(acc.begin(), acc.end(), Acc{0});
        for (std::uint32_t sy = first; sy < last; ++sy) {
          add_row_spans(source.pixels.data() + sy * source.row_pitch, columns, acc.data());
        }
        for (std::uint32_t x = 0; x < target_width; ++x) {
          const BoxDivider& divider = division_for(columns[x].second - columns[x].first);
          for (int c = 0; c < 4; ++c) target[x * 4 + c] = divider.average(acc[x * 4 + c]);
        }
      });
}

// The fast scaler for boxes of at most 257 pixels (every ratio down to 1/16 in each direction):
// the rows of a span are summed first, each channel into a 16-bit lane, so one source pixel's
// four sums sit in one 64-bit word; the columns of a span are then summed as whole words.
// A lane never exceeds 255 × 257 = 65535, so no lane spills into the next.
constexpr std::uint64_t packed_box_limit = 257;
constexpr std::uint64_t lane_ones = 0x0001'0001'0001'0001ull;
constexpr std::uint64_t lane_low_bytes = 0x00FF'00FF'00FF'00FFull;

// Division of four lane sums by a box's pixel count: a shift for powers of two, else per lane.
struct PackedDivision {
  int shift = -1;
  std::uint64_t half = 0;
  BoxDivider divider;

  explicit PackedDivision(std::uint64_t count)
      : shift((count & (count - 1)) == 0 ? std::countr_zero(count) : -1),
        half((count / 2) * lane_ones),
        divider(count) {}
};

// Four 16-bit lanes holding byte values → four packed bytes.
inline std::uint32_t pack_lanes(std::uint64_t lanes) {
  lanes = (lanes | (lanes >> 8)) & 0x0000'FFFF'0000'FFFFull;
  return static_cast<std::uint32_t>(lanes | (lanes >> 16));
}

void scale_rows_packed(const BgraFrame& source, std::uint32_t target_width, std::uint32_t first_row,
                       std::uint32_t end_row, const Spans& columns, const Spans& rows, std::uint8_t* out) {
  const std::size_t in_values = std::size_t{source.width} * 4;
  std::vector<std::uint16_t> row_sums(in_values);
  const auto* words = reinterpret_cast<const unsigned char*>(row_sums.data());
  auto word_at = [words](std::uint32_t pixel) {
    std::uint64_t w;
    std::memcpy(&w, words + std::size_t{pixel} * 8, 8);
    return w;
  };
  for_each_target_row<PackedDivision>(
      target_width, first_row, end_row, columns, rows, out,
      [&](std::uint8_t* target, std::uint32_t first_row, std::uint32_t last_row, auto division_for) {
        const std::uint8_t* in = source.pixels.data() + first_row * source.row_pitch;
        std::uint16_t* sums = row_sums.data();
        for (std::size_t i = 0; i < in_values; ++i) sums[i] = in[i];
        for (std::uint32_t sy = first_row + 1; sy < last_row; ++sy) {
          in = source.pixels.data() + sy * source.row_pitch;
          for (std::size_t i = 0; i < in_values; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + in[i]);
        }
        for (std::uint32_t x = 0; x < target_width; ++x) {
          const auto [first, last] = columns[x];
          std::uint64_t sum = word_at(first);
          for (std::uint32_t k = first + 1; k < last; ++k) sum += word_at(k);
          const PackedDivision& division = division_for(last - first);
          std::uint32_t packed;
          if (division.shift >= 0) {
            // Lanes stay below 2^16 with the rounding half added; the mask drops what a shift
            // moves from one lane into the next.
            packed = pack_lanes(((sum + division.half) >> division.shift) & lane_low_bytes);
          } else {
            packed = 0;
            for (int c = 0; c < 4; ++c) {
              packed |= std::uint32_t{division.divider.average((sum >> (16 * c)) & 0xFFFF)} << (8 * c);
            }
          }
          std::memcpy(target + x * 4, &packed, 4);
        }
      });
}

#if defined(__x86_64__)

// The vector scaler for boxes of one or two source columns by one or two source rows: every ratio
// from 1:1 to 2:1 in each direction, the cast's 1920 × 1080 → 1280 × 720 and 2560 × 1440 →
// 1280 × 720 among them. Each box is read as its first and last column of its first and last row,
// so a box one pixel wide or high counts its pixels twice and every box becomes four values per
// channel: for a box of n = 1, 2 or 4 pixels with the sum S, (S × 4 / n + 2) / 4 is the rounded mean
// (S + n / 2) / n of the plain scaler. Eight target pixels at a time take their first and last
// columns out of sixteen neighbouring source pixels by two cross-lane permutations and a blend.
constexpr std::uint32_t pair_group = 8;
constexpr std::uint32_t pair_window = 16;

struct PairGroup {
  std::uint32_t base = 0;  // the window's first source column
  bool vector = false;     // else pixel by pixel: the window would end past the row
  bool halving = false;    // each target pixel takes the next two of the window's pixels
  std::array<std::int32_t, pair_group> first{};  // window offsets of each target pixel's columns
  std::array<std::int32_t, pair_group> last{};
};

std::vector<PairGroup> pair_groups(const Spans& columns, std::uint32_t source_width) {
  std::vector<PairGroup> groups;
  for (std::size_t x0 = 0; x0 < columns.size(); x0 += pair_group) {
    PairGroup group;
    group.base = columns[x0].first;
    group.vector = x0 + pair_group <= columns.size() && std::uint64_t{group.base} + pair_window <= source_width;
    for (std::size_t k = 0; group.vector && k < pair_group; ++k) {
      const auto [first, end] = columns[x0 + k];
      group.first[k] = static_cast<std::int32_t>(first - group.base);
      group.last[k] = static_cast<std::int32_t>(end - 1 - group.base);
      group.vector = first >= group.base && end - 1 - group.base < pair_window;
    }
    group.halving = group.vector;
    for (std::size_t k = 0; group.halving && k < pair_group; ++k) {
      group.halving = group.first[k] == static_cast<std::int32_t>(2 * k) && group.last[k] == static_cast<std::int32_t>(2 * k + 1);
    }
    groups.push_back(group);
  }
  return groups;
}

#define QUELBY_AVX2 __attribute__((target("avx2")))

// The window's pixels at the offsets `at` (0–15): from its low eight, or from its high eight where
// `from_high` has the sign bit (offset bit 3 shifted there).
QUELBY_AVX2 inline __m256i pick_pixels(__m256i low, __m256i high, __m256i at, __m256 from_high) {
  return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(low, at)),
                                              _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(high, at)), from_high));
}

// While a target row is made, the same stretch of the next one's source rows is fetched: the
// processor's own prefetching alone leaves a large picture's scaling waiting for memory. A
// prefetch never faults, and the address is formed as an integer so that no pointer leaves its
// array.
QUELBY_AVX2 inline void prefetch_at(const std::uint8_t* at, std::uintptr_t offset) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at) + offset), _MM_HINT_T0);
}

QUELBY_AVX2 void scale_rows_pairs_avx2(const BgraFrame& source, std::uint32_t first_row, std::uint32_t end_row,
                                       const Spans& columns, const Spans& rows, const std::vector<PairGroup>& groups,
                                       std::uint8_t* out) {
  const std::size_t target_width = columns.size();
  const __m256i ones = _mm256_set1_epi8(1), two = _mm256_set1_epi16(2);
  const __m256i pair_channels =
      _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  for (std::uint32_t y = first_row; y < end_row; ++y) {
    const std::uint8_t* top = source.pixels.data() + rows[y].first * source.row_pitch;
    const std::uint8_t* bottom = source.pixels.data() + (rows[y].second - 1) * source.row_pitch;
    const std::size_t next = std::min<std::size_t>(y + 1, rows.size() - 1);
    const std::uintptr_t next_top = (rows[next].first - rows[y].first) * source.row_pitch;
    const std::uintptr_t next_bottom = (rows[next].second - rows[y].second) * source.row_pitch;
    std::uint8_t* target = out + std::size_t{y - first_row} * target_width * 4;
    // Read once: the byte stores below could otherwise alias the table.
    const PairGroup* const table = groups.data();
    const std::size_t group_count = groups.size();
    for (std::size_t g = 0; g < group_count; ++g) {
      const PairGroup& group = table[g];
      const std::size_t x0 = g * pair_group;
      if (!group.vector) {
        for (std::size_t x = x0; x < std::min(x0 + pair_group, target_width); ++x) {
          const std::size_t f = std::size_t{columns[x].first} * 4, l = std::size_t{columns[x].second - 1} * 4;
          for (int c = 0; c < 4; ++c) {
            target[x * 4 + c] = static_cast<std::uint8_t>((top[f + c] + top[l + c] + bottom[f + c] + bottom[l + c] + 2) >> 2);
          }
        }
        continue;
      }
      const std::uint8_t* t = top + std::size_t{group.base} * 4;
      const std::uint8_t* b = bottom + std::size_t{group.base} * 4;
      prefetch_at(t, next_top);
      prefetch_at(b, next_bottom);
      const __m256i t_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
      const __m256i t_high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 32));
      const __m256i b_low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
      const __m256i b_high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
      if (group.halving) {
        // Neighbouring pixels' same channels side by side, summed in 16 bits; the in-lane packing
        // leaves the target pixels in the order 0 1 4 5 | 2 3 6 7, which the quadword permutation
        // undoes.
        const __m256i low = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(t_low, pair_channels), ones),
                                             _mm256_maddubs_epi16(_mm256_shuffle_epi8(b_low, pair_channels), ones));
        const __m256i high = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(t_high, pair_channels), ones),
                                              _mm256_maddubs_epi16(_mm256_shuffle_epi8(b_high, pair_channels), ones));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + x0 * 4),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(low, two), 2),
                                                                         _mm256_srli_epi16(_mm256_add_epi16(high, two), 2)),
                                                     0b11'01'10'00));
        continue;
      }
      const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.first.data()));
      const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.last.data()));
      const __m256 first_high = _mm256_castsi256_ps(_mm256_slli_epi32(first, 28));
      const __m256 last_high = _mm256_castsi256_ps(_mm256_slli_epi32(last, 28));
      const __m256i tf = pick_pixels(t_low, t_high, first, first_high);
      const __m256i tl = pick_pixels(t_low, t_high, last, last_high);
      const __m256i bf = pick_pixels(b_low, b_high, first, first_high);
      const __m256i bl = pick_pixels(b_low, b_high, last, last_high);
      // Each channel's first + last column in 16 bits, of both rows, then (sum + 2) / 4; the
      // in-lane unpacking and packing keep the pixel order.
      const __m256i low = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(tf, tl), ones),
                                           _mm256_maddubs_epi16(_mm256_unpacklo_epi8(bf, bl), ones));
      const __m256i high = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(tf, tl), ones),
                                            _mm256_maddubs_epi16(_mm256_unpackhi_epi8(bf, bl), ones));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(target + x0 * 4),
                          _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(low, two), 2),
                                              _mm256_srli_epi16(_mm256_add_epi16(high, two), 2)));
    }
  }
}

#undef QUELBY_AVX2

#endif

// Black where the content does not reach: the rows above and below it and the bars beside it.
// Both planes have rows of `width` bytes; `place` is in bytes across and rows down.
void fill_bars(std::uint8_t* plane, std::uint32_t width, std::uint32_t height, const ContentPlacement& place,
               std::uint8_t value) {
  const std::size_t row = width;
  const std::size_t left = std::size_t{place.x};
  const std::size_t content = std::size_t{place.width};
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* line = plane + y * row;
    if (y < place.y || y >= place.y + place.height) {
      std::memset(line, value, row);
      continue;
    }
    std::memset(line, value, left);
    std::memset(line + left + content, value, row - left - content);
  }
}

}  // namespace

// How a source is scaled to a target size: the source spans of every target column and row, and
// the summing that fits the largest box. Rows of the target can be made in any order and in
// separate pieces, each the same bytes as when the whole target is made at once.
class BoxScaler {
 public:
  BoxScaler(const BgraFrame& source, std::uint32_t target_width, std::uint32_t target_height)
      : source_(source),
        target_width_(target_width),
        columns_(box_spans(source.width, target_width)),
        rows_(box_spans(source.height, target_height)) {
    std::uint64_t widest = 0, tallest = 0;
    for (const auto& [first, last] : columns_) widest = std::max<std::uint64_t>(widest, last - first);
    for (const auto& [first, last] : rows_) tallest = std::max<std::uint64_t>(tallest, last - first);
#if defined(__x86_64__)
    if (widest <= 2 && tallest <= 2 && vector_path() == VectorPath::avx2) {
      sums_ = Sums::pairs;
      groups_ = pair_groups(columns_, source.width);
      return;
    }
#endif
    if (widest * tallest <= packed_box_limit) {
      sums_ = Sums::packed;
    } else if (widest * tallest < (std::uint64_t{1} << 24)) {  // 32-bit sums hold up to 2^24 pixels a box
      sums_ = Sums::narrow;
    } else {
      sums_ = Sums::wide;
    }
  }

  // The source rows that target rows [0, end) are made from.
  std::uint32_t source_rows_for(std::uint32_t end) const { return end == 0 ? 0 : rows_[end - 1].second; }

  // Target rows [first, end) into `out`, row `first` at its start, without row padding.
  void rows(std::uint8_t* out, std::uint32_t first, std::uint32_t end) const {
    switch (sums_) {
      case Sums::pairs:
#if defined(__x86_64__)
        return scale_rows_pairs_avx2(source_, first, end, columns_, rows_, groups_, out);
#else
        [[fallthrough]];
#endif
      case Sums::packed:
        return scale_rows_packed(source_, target_width_, first, end, columns_, rows_, out);
      case Sums::narrow:
        return scale_rows<std::uint32_t>(source_, target_width_, first, end, columns_, rows_, out);
      case Sums::wide:
        return scale_rows<std::uint64_t>(source_, target_width_, first, end, columns_, rows_, out);
    }
  }

 private:
  enum class Sums { pairs, packed, narrow, wide };
  const BgraFrame& source_;
  std::uint32_t target_width_;
  Spans columns_;
  Spans rows_;
#if defined(__x86_64__)
  std::vector<PairGroup> groups_;
#endif
  Sums sums_ = Sums::packed;
};

namespace {

// A second thread for the rows of large frames. The encoder runs without latency, each picture
// encoded on its threads before the next is converted, so while one picture is converted those
// cores wait: sharing its rows with a thread of their own halves the time a picture takes, and a
// 1080p picture is more memory traffic than one core moves in a millisecond. One caller at a time
// has it; another converts all its rows itself meanwhile, as does every caller when no thread can
// be started. The thread starts at the first large picture and runs until rested.
class RowHelper {
 public:
  static RowHelper& shared() {
    // Never destroyed: a cast may still be converting while the program ends.
    static RowHelper* const helper = new RowHelper;
    return *helper;
  }

  // Runs `theirs` on the helper while the caller runs `mine`, and returns once both are done.
  void run_beside(const std::function<void()>& mine, const std::function<void()>& theirs) {
    std::unique_lock taken(in_use_, std::try_to_lock);
    if (!taken.owns_lock() || !start()) {
      mine();
      theirs();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      job_ = &theirs;
      failure_ = nullptr;
    }
    wake_.notify_one();
    std::exception_ptr own_failure;
    try {
      mine();
    } catch (...) {
      own_failure = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return job_ == nullptr; });
    if (own_failure) std::rethrow_exception(own_failure);
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  // Ends the thread once the caller that has it is done; the next large picture starts it again.
  void rest() {
    std::lock_guard taken(in_use_);
    if (!thread_.joinable() || forked_) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    stopping_ = false;
  }

  RowHelper(const RowHelper&) = delete;
  RowHelper& operator=(const RowHelper&) = delete;

 private:
  RowHelper() {
    // A child forked from this process has this object but not its thread: there every caller
    // converts all its rows, instead of waiting for a thread that is not there.
    instance_ = this;
    ::pthread_atfork(nullptr, nullptr, [] { instance_->forked_ = true; });
  }

  // Whether the thread runs, started if it did not; called with `in_use_` held.
  bool start() {
    if (forked_) return false;
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: this caller converts all its rows.
      return false;
    }
    return true;
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return job_ != nullptr || stopping_; });
      if (stopping_) return;
      const std::function<void()>* job = job_;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*job)();
      } catch (...) {
        // An exception may not end a thread of its own: the caller gets it back.
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      job_ = nullptr;
      done_.notify_all();
    }
  }

  std::mutex in_use_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void()>* job_ = nullptr;
  std::exception_ptr failure_;
  std::thread thread_;
  bool stopping_ = false;
  bool forked_ = false;
  static inline RowHelper* instance_ = nullptr;
};

// Content of fewer pixels is converted on the calling thread alone: handing over costs more than
// it saves.
constexpr std::size_t shared_rows_pixels = 256 * 256;
// Row pairs a thread takes at a time when sharing a picture.
constexpr std::uint32_t band_pairs = 8;

}  // namespace

bool bgra_frame_fits(const BgraFrame& frame) {
  if (frame.width == 0 || frame.height == 0) return true;
  const std::size_t row = std::size_t{frame.width} * 4;
  if (frame.row_pitch < row) return false;
  std::size_t before_last = 0;
  if (__builtin_mul_overflow(frame.row_pitch, std::size_t{frame.height} - 1, &before_last)) return false;
  return frame.pixels.size() >= before_last && frame.pixels.size() - before_last >= row;
}

EncodeSize encode_size(std::uint32_t width, std::uint32_t height, std::uint32_t largest_edge) {
  double w = width;
  double h = height;
  const double larger = std::max(w, h);
  if (largest_edge != 0 && larger > largest_edge) {
    const double factor = static_cast<double>(largest_edge) / larger;
    w = std::round(w * factor);
    h = std::round(h * factor);
  }
  return {even_encode_edge(clamp_to_u32(w)), even_encode_edge(clamp_to_u32(h))};
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> box_spans(std::uint32_t source_length,
                                                               std::uint32_t target_length) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  spans.reserve(target_length);
  const std::uint64_t m = source_length;
  const std::uint64_t n = target_length;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t start = i * m / n;
    const std::uint64_t end = std::min(std::max(start + 1, (i + 1) * m / n), m);
    spans.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
  }
  return spans;
}

void scale_bgra_box(const BgraFrame& source, std::uint32_t target_width, std::uint32_t target_height,
                    std::vector<std::uint8_t>& out) {
  // Every byte of the target is written below, so only a target without a source is cleared.
  out.resize(std::size_t{target_width} * target_height * 4);
  if (source.width == 0 || source.height == 0 || out.empty() || !bgra_frame_fits(source)) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return;
  }
  if (target_width == source.width && target_height == source.height) {
    const std::size_t row = std::size_t{source.width} * 4;
    for (std::uint32_t y = 0; y < source.height; ++y) {
      std::memcpy(out.data() + y * row, source.pixels.data() + y * source.row_pitch, row);
    }
    return;
  }
  BoxScaler(source, target_width, target_height).rows(out.data(), 0, target_height);
}

ContentPlacement fit_content(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                             std::uint32_t height) {
  const std::uint64_t sw = source_width, sh = source_height, w = width, h = height;
  std::uint64_t content_w, content_h;
  if (sw * h < w * sh) {
    content_h = h;
    content_w = (sw * h + sh / 2) / sh;
  } else {
    content_w = w;
    content_h = (sh * w + sw / 2) / sw;
  }
  ContentPlacement placement;
  placement.width = even_content_edge(content_w, width);
  placement.height = even_content_edge(content_h, height);
  placement.x = ((width - std::min(placement.width, width)) / 2) & ~1u;
  placement.y = ((height - std::min(placement.height, height)) / 2) & ~1u;
  return placement;
}

Nv12Conversion::Nv12Conversion(const BgraFrame& source, std::uint32_t width, std::uint32_t height,
                               std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out)
    : source_(source), width_(width), luma_size_(std::size_t{width} * height), out_(out) {
  const std::size_t luma_size = luma_size_;
  out.resize(luma_size * 3 / 2);
  // A frame without one whole 2 × 2 block has no room for content: the content's edges are even
  // and at least 2, so it would not fit beside its bars.
  if (source.width == 0 || source.height == 0 || width < 2 || height < 2 || !bgra_frame_fits(source)) {
    std::memset(out.data(), black_luma, luma_size);
    std::memset(out.data() + luma_size, neutral_chroma, out.size() - luma_size);
    return;
  }

  place_ = fit_content(source.width, source.height, width, height);
  // Only the bars are painted black: the content overwrites the rest.
  fill_bars(out.data(), width, height, place_, black_luma);
  const std::size_t chroma_rows_end = luma_size + std::size_t{width} * (height / 2);
  fill_bars(out.data() + luma_size, width, height / 2, {place_.width, place_.height / 2, place_.x, place_.y / 2},
            neutral_chroma);
  std::memset(out.data() + chroma_rows_end, neutral_chroma, out.size() - chroma_rows_end);
  // Content at the source's own size is read in place: the scaler would only copy its rows.
  in_row_ = source.row_pitch;
  if (place_.width != source.width || place_.height != source.height) {
    in_row_ = std::size_t{place_.width} * 4;
    // Each thread scales one band of rows at a time into its own part of `scratch` and converts
    // it while it is still in the cache. Every byte is written by the scaler: no need to clear it.
    band_bytes_ = in_row_ * 2 * band_pairs;
    scratch.resize(2 * band_bytes_);
    scratch_ = scratch.data();
    scaler_ = std::make_unique<BoxScaler>(source_, place_.width, place_.height);
  }
  pairs_ = place_.height / 2;
}

Nv12Conversion::~Nv12Conversion() = default;

std::uint32_t Nv12Conversion::source_rows_for(std::uint32_t pair) const {
  return scaler_ ? scaler_->source_rows_for(2 * pair) : 2 * pair;
}

void Nv12Conversion::rows_ready(std::uint32_t source_rows) {
  std::uint32_t end = converted_;
  while (end < pairs_ && source_rows_for(end + 1) <= source_rows) ++end;
  if (end == converted_) return;
  convert_pairs(converted_, end);
  converted_ = end;
}

void Nv12Conversion::convert_pairs(std::uint32_t first_pair, std::uint32_t end_pair) {
  const Nv12RowConverter convert = chosen_nv12_row_converter();
  // Row pairs [first, end): scaled into `scaled` (where the cast scales), then converted.
  const auto band = [&](std::uint32_t first, std::uint32_t end, std::uint8_t* scaled) {
    const std::uint8_t* content;
    if (scaler_) {
      scaler_->rows(scaled, 2 * first, 2 * end);
      content = scaled;
    } else {
      content = source_.pixels.data() + std::size_t{2 * first} * in_row_;
    }
    for (std::uint32_t r = first; r < end; ++r) {
      const std::uint8_t* top = content + std::size_t{2 * (r - first)} * in_row_;
      convert({top, top + in_row_, place_.width / 2, out_.data() + std::size_t{place_.y + 2 * r} * width_ + place_.x,
               out_.data() + std::size_t{place_.y + 2 * r + 1} * width_ + place_.x,
               out_.data() + luma_size_ + std::size_t{place_.y / 2 + r} * width_ + place_.x});
    }
  };
  // Each thread takes bands of rows in turn until none is left, so a helper thread that wakes
  // late, or runs on a busier core, leaves more of the picture to the calling thread instead of
  // keeping it waiting.
  std::atomic<std::uint32_t> next_band{first_pair};
  const auto take_bands = [&](std::uint8_t* scaled) {
    for (;;) {
      const std::uint32_t first = next_band.fetch_add(band_pairs, std::memory_order_relaxed);
      if (first >= end_pair) return;
      band(first, std::min(end_pair, first + band_pairs), scaled);
    }
  };
  std::uint8_t* const mine = scratch_;
  std::uint8_t* const theirs = scaler_ ? scratch_ + band_bytes_ : nullptr;
  if (std::size_t{place_.width} * 2 * (end_pair - first_pair) < shared_rows_pixels) {
    take_bands(mine);
    return;
  }
  RowHelper::shared().run_beside([&] { take_bands(mine); }, [&] { take_bands(theirs); });
}

void bgra_to_nv12(const BgraFrame& source, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out) {
  Nv12Conversion(source, width, height, scratch, out).rows_ready(source.height);
}

void rest_row_helper_thread() { RowHelper::shared().rest(); }

std::vector<std::uint8_t> bgra_to_rgba(const BgraFrame& source, bool opaque) {
  std::vector<std::uint8_t> out(std::size_t{source.width} * source.height * 4);
  if (!bgra_frame_fits(source)) return out;
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* in = source.pixels.data() + y * source.row_pitch;
    std::uint8_t* to = out.data() + std::size_t{y} * source.width * 4;
    for (std::uint32_t x = 0; x < source.width; ++x, in += 4, to += 4) {
      to[0] = in[2];
      to[1] = in[1];
      to[2] = in[0];
      to[3] = opaque ? 255 : in[3];
    }
  }
  return out;
}

}  // namespace quelby::panestream
