#include "panestream-helper/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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

template <class Acc>
void scale_rows(const BgraFrame& source, std::uint32_t target_width, std::uint32_t target_height,
                const std::vector<std::pair<std::uint32_t, std::uint32_t>>& columns,
                const std::vector<std::pair<std::uint32_t, std::uint32_t>>& rows, std::uint8_t* out) {
  const std::size_t out_row = std::size_t{target_width} * 4;
  std::vector<Acc> acc(out_row);
  // The span widths take at most a few values; one divider per (width, height) pair would do,
  // but per column is simpler and still one division per column per distinct row height.
  std::uint32_t min_width = std::numeric_limits<std::uint32_t>::max(), max_width = 0;
  for (const auto& [first, last] : columns) {
    min_width = std::min(min_width, last - first);
    max_width = std::max(max_width, last - first);
  }
  std::vector<BoxDivider> dividers;
  std::uint32_t divider_height = 0;
  for (std::uint32_t y = 0; y < target_height; ++y) {
    std::uint8_t* target = out + y * out_row;
    if (y > 0 && rows[y] == rows[y - 1]) {
      std::memcpy(target, target - out_row, out_row);
      continue;
    }
    const auto [first, last] = rows[y];
    const std::uint32_t height = last - first;
    if (height != divider_height) {
      dividers.clear();
      for (std::uint32_t w = min_width; w <= max_width; ++w) {
        dividers.emplace_back(std::uint64_t{w} * height);
      }
      divider_height = height;
    }
    std::fill(acc.begin(), acc.end(), Acc{0});
    for (std::uint32_t sy = first; sy < last; ++sy) {
      add_row_spans(source.pixels.data() + sy * source.row_pitch, columns, acc.data());
    }
    for (std::uint32_t x = 0; x < target_width; ++x) {
      const BoxDivider& divider = dividers[columns[x].second - columns[x].first - min_width];
      for (int c = 0; c < 4; ++c) target[x * 4 + c] = divider.average(acc[x * 4 + c]);
    }
  }
}

}  // namespace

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
  out.assign(std::size_t{target_width} * target_height * 4, 0);
  if (source.width == 0 || source.height == 0 || out.empty()) return;
  if (target_width == source.width && target_height == source.height) {
    const std::size_t row = std::size_t{source.width} * 4;
    for (std::uint32_t y = 0; y < source.height; ++y) {
      std::memcpy(out.data() + y * row, source.pixels.data() + y * source.row_pitch, row);
    }
    return;
  }
  const auto columns = box_spans(source.width, target_width);
  const auto rows = box_spans(source.height, target_height);
  std::uint64_t widest = 0, tallest = 0;
  for (const auto& [first, last] : columns) widest = std::max<std::uint64_t>(widest, last - first);
  for (const auto& [first, last] : rows) tallest = std::max<std::uint64_t>(tallest, last - first);
  // 32-bit sums are enough unless one box holds more than 2^24 pixels.
  if (widest * tallest < (std::uint64_t{1} << 24)) {
    scale_rows<std::uint32_t>(source, target_width, target_height, columns, rows, out.data());
  } else {
    scale_rows<std::uint64_t>(source, target_width, target_height, columns, rows, out.data());
  }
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

void bgra_to_nv12(const BgraFrame& source, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& scratch, std::vector<std::uint8_t>& out) {
  const std::size_t luma_size = std::size_t{width} * height;
  out.resize(luma_size * 3 / 2);
  std::memset(out.data(), black_luma, luma_size);
  std::memset(out.data() + luma_size, neutral_chroma, out.size() - luma_size);
  if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return;

  const ContentPlacement place = fit_content(source.width, source.height, width, height);
  scale_bgra_box(source, place.width, place.height, scratch);

  const std::size_t in_row = std::size_t{place.width} * 4;
  for (std::uint32_t r = 0; r < place.height / 2; ++r) {
    const std::uint8_t* top = scratch.data() + std::size_t{2 * r} * in_row;
    const std::uint8_t* bottom = top + in_row;
    std::uint8_t* luma_top = out.data() + std::size_t{place.y + 2 * r} * width + place.x;
    std::uint8_t* luma_bottom = luma_top + width;
    std::uint8_t* chroma = out.data() + luma_size + std::size_t{place.y / 2 + r} * width + place.x;
    for (std::uint32_t c = 0; c < place.width / 2; ++c) {
      std::int32_t u_sum = 0, v_sum = 0;
      auto pixel = [&](const std::uint8_t* p, std::uint8_t* luma) {
        const std::int32_t b = p[0], g = p[1], rr = p[2];
        *luma = static_cast<std::uint8_t>(((47 * rr + 157 * g + 16 * b + 128) >> 8) + 16);
        u_sum += (112 * b - 26 * rr - 86 * g + 128) >> 8;
        v_sum += (112 * rr - 102 * g - 10 * b + 128) >> 8;
      };
      pixel(top + c * 8, luma_top + 2 * c);
      pixel(top + c * 8 + 4, luma_top + 2 * c + 1);
      pixel(bottom + c * 8, luma_bottom + 2 * c);
      pixel(bottom + c * 8 + 4, luma_bottom + 2 * c + 1);
      chroma[2 * c] = static_cast<std::uint8_t>(((u_sum + 2) >> 2) + 128);
      chroma[2 * c + 1] = static_cast<std::uint8_t>(((v_sum + 2) >> 2) + 128);
    }
  }
}

std::vector<std::uint8_t> bgra_to_rgba(const BgraFrame& source, bool opaque) {
  std::vector<std::uint8_t> out(std::size_t{source.width} * source.height * 4);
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
