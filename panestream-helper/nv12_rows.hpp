// The row kernel of BGRA → NV12: one pair of content rows into two luma rows and one interleaved
// chroma row, BT.709 limited range with 8-bit fixed coefficients. The plain version is the
// definition; the vector versions give the same bytes and are chosen once by what the processor
// offers.
#pragma once

#include <cstdint>

namespace quelby::panestream {

struct Nv12RowPair {
  const std::uint8_t* top = nullptr;
  const std::uint8_t* bottom = nullptr;
  std::uint32_t blocks = 0;  // 2 × 2 pixel blocks across
  std::uint8_t* luma_top = nullptr;
  std::uint8_t* luma_bottom = nullptr;
  std::uint8_t* chroma = nullptr;  // U, V per block
};

using Nv12RowConverter = void (*)(const Nv12RowPair&);

void convert_nv12_rows_plain(const Nv12RowPair& rows);
#if defined(__x86_64__)
void convert_nv12_rows_sse2(const Nv12RowPair& rows);
// Only where `avx2_available()`.
void convert_nv12_rows_avx2(const Nv12RowPair& rows);
bool avx2_available();
#endif

// The fastest converter this processor runs.
Nv12RowConverter best_nv12_row_converter();

}  // namespace quelby::panestream
