/*
 * Puts H.264 access units into one uniform Annex-B form and makes each readable SPS promise that
 * pictures are not reordered, so a decoder need not hold them back. normalize_h264 splits the
 * input at its start codes and passes each unit to append_unit, which sends an SPS through
 * rewrite_sps_vui. There the escape bytes are removed, the fields are copied bit by bit from an
 * SpsReader to an SpsWriter with the bitstream restriction replaced, and the result is escaped
 * again. An SPS that cannot be read to the end of its VUI is passed on as it came.
 */
#include "publisher/h264_units.hpp"

#include <cstring>
#include <optional>
#include <string>

namespace quelby::publisher {

namespace {

// Reads bits from the highest of each byte down. Failure is sticky: after a read past the end
// every read returns 0, so callers may do a run of reads and check failed() once, before they
// trust any of the values.
class SpsReader {
 public:
  explicit SpsReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool failed() const { return failed_; }
  size_t position() const { return pos_; }
  size_t bits_left() const { return data_.size() * 8 - pos_; }

  std::uint32_t bits(unsigned n) {
    if (failed_) return 0;
    if (bits_left() < n) {
      failed_ = true;
      pos_ = data_.size() * 8;
      return 0;
    }
    std::uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
    return v;
  }
  // Exp-Golomb: z zeros, a one, then z more bits, for the value 2^z - 1 + tail. 00101 has z = 2
  // and tail 1, which gives 4. More than 31 zeros fail, so the result fits 32 bits.
  std::uint32_t golomb() {
    if (failed_) return 0;
    unsigned zeros = 0;
    for (;;) {
      if (bits_left() == 0 || zeros > 31) {
        failed_ = true;
        return 0;
      }
      if (bits(1) == 1) break;
      ++zeros;
    }
    if (zeros > 31) {
      failed_ = true;
      return 0;
    }
    std::uint64_t tail = zeros ? bits(zeros) : 0;
    if (failed_) return 0;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) + tail - 1);
  }
  // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
  std::int64_t signed_golomb() {
    std::uint32_t k = golomb();
    return k % 2 ? static_cast<std::int64_t>((k + 1) / 2) : -static_cast<std::int64_t>(k / 2);
  }

 private:
  std::span<const std::uint8_t> data_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Writes in the reader's bit order. Each new byte starts as zero, so only ones need setting and an
// unfilled last byte ends in zeros.
class SpsWriter {
 public:
  void bits(std::uint32_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) {
      if (count_ % 8 == 0) bytes_.push_back(0);
      if ((v >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
      ++count_;
    }
  }
  // The inverse of the reader's golomb: v + 1 in d bits after d - 1 zeros, so 4 becomes 101 and is
  // written 00101. The 64-bit sum keeps the largest v from wrapping.
  void golomb(std::uint32_t v) {
    std::uint64_t b = std::uint64_t{v} + 1;
    unsigned d = 0;
    while ((b >> d) != 0) ++d;
    bits(0, d - 1);
    for (unsigned i = d; i-- > 0;) bits(static_cast<std::uint32_t>((b >> i) & 1), 1);
  }
  // Returns the value it copied so that the caller can branch on it. If the reader has failed,
  // zeros are written, and the output must be thrown away.
  std::uint32_t copy_bits(SpsReader& r, unsigned n) {
    std::uint32_t v = r.bits(n);
    bits(v, n);
    return v;
  }
  std::uint32_t copy_golomb(SpsReader& r) {
    std::uint32_t v = r.golomb();
    golomb(v);
    return v;
  }
  const ByteVector& bytes() const { return bytes_; }

 private:
  ByteVector bytes_;
  size_t count_ = 0;
};

bool has_chroma_fields(std::uint32_t profile) {
  for (std::uint32_t p : {44u, 83u, 86u, 100u, 110u, 118u, 122u, 128u, 134u, 138u, 139u, 244u}) {
    if (p == profile) return true;
  }
  return false;
}

struct SpsHead {
  std::uint32_t max_num_ref_frames = 0;
  bool vui = false;
};

// Walks the SPS fields in order, since each one's position depends on those before it. On success
// the reader stands just after vui_parameters_present_flag, which rewrite_sps_vui relies on; a
// value out of range or a lack of data gives nullopt.
std::optional<SpsHead> parse_sps_up_to_vui(SpsReader& r) {
  std::uint32_t profile = r.bits(8);
  r.bits(16);
  if (r.golomb() > 31) return std::nullopt;
  if (has_chroma_fields(profile)) {
    std::uint32_t chroma = r.golomb();
    if (chroma > 3) return std::nullopt;
    if (chroma == 3) r.bits(1);
    r.golomb();
    r.golomb();
    r.bits(1);
    if (r.bits(1)) {
      // 4:4:4 has twelve scaling lists, other formats eight; the first six hold 16 entries, the
      // rest 64.
      int lists = chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        if (!r.bits(1)) continue;
        int size = i < 6 ? 16 : 64;
        std::int64_t last = 8, next = 8;
        for (int j = 0; j < size; ++j) {
          if (next != 0) {
            std::int64_t delta = r.signed_golomb();
            if (delta < -128 || delta > 127) return std::nullopt;
            // Adding 256 keeps the sum positive before the modulo: 8 - 10 + 256 gives 254. A
            // result of 0 means no further deltas are coded for this list.
            next = (last + delta + 256) % 256;
          }
          if (next != 0) last = next;
          if (r.failed()) return std::nullopt;
        }
      }
    }
  }
  if (r.golomb() > 12) return std::nullopt;
  std::uint32_t poc_type = r.golomb();
  if (poc_type > 2) return std::nullopt;
  if (poc_type == 0) {
    if (r.golomb() > 12) return std::nullopt;
  } else if (poc_type == 1) {
    r.bits(1);
    r.signed_golomb();
    r.signed_golomb();
    std::uint32_t cycle = r.golomb();
    // The count comes from the stream and may be huge; the check inside ends the loop once the
    // data runs out.
    for (std::uint32_t i = 0; i < cycle; ++i) {
      r.signed_golomb();
      if (r.failed()) return std::nullopt;
    }
  }
  SpsHead head;
  head.max_num_ref_frames = r.golomb();
  r.bits(1);
  r.golomb();
  r.golomb();
  if (!r.bits(1)) r.bits(1);
  r.bits(1);
  if (r.bits(1)) {
    for (int i = 0; i < 4; ++i) r.golomb();
  }
  head.vui = r.bits(1) == 1;
  if (r.failed()) return std::nullopt;
  return head;
}

// The first field is the number of entries minus one, hence <=. The 64-bit index cannot wrap, and
// a failed reader ends the loop early.
void copy_hrd(SpsReader& r, SpsWriter& w) {
  std::uint32_t count = w.copy_golomb(r);
  w.copy_bits(r, 8);
  for (std::uint64_t i = 0; i <= count && !r.failed(); ++i) {
    w.copy_golomb(r);
    w.copy_golomb(r);
    w.copy_bits(r, 1);
  }
  w.copy_bits(r, 20);
}

// Writes the fields that follow bitstream_restriction_flag; the caller writes the flag itself. The
// last two matter here: no reordered frames, and a picture buffer no larger than the reference
// frames need.
void bitstream_restriction(SpsWriter& w, std::uint32_t max_num_ref_frames) {
  w.bits(1, 1);
  w.golomb(2);
  w.golomb(1);
  w.golomb(16);
  w.golomb(16);
  w.golomb(0);
  w.golomb(max_num_ref_frames);
}

// Turns each 00 00 03 into 00 00, so 00 00 03 01 becomes 00 00 01. SPS fields can only be read at
// their right bit positions after this.
ByteVector remove_emulation_prevention(std::span<const std::uint8_t> payload) {
  ByteVector out;
  out.reserve(payload.size());
  for (size_t i = 0; i < payload.size(); ++i) {
    if (i + 2 < payload.size() && payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      i += 2;
      continue;
    }
    out.push_back(payload[i]);
  }
  return out;
}

void append_unit(ByteVector& out, std::span<const std::uint8_t> unit) {
  if (unit.empty()) return;
  std::uint8_t type = unit[0] & 0x1f;
  // Access unit delimiters (9) and filler data (12) carry no picture and are dropped.
  if (type == 9 || type == 12) return;
  static constexpr std::uint8_t start[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(start), std::end(start));
  if (type == 7) {
    auto rewritten = rewrite_sps_vui(unit);
    out.insert(out.end(), rewritten.begin(), rewritten.end());
  } else {
    out.insert(out.end(), unit.begin(), unit.end());
  }
}

}  // namespace

// The count of trailing zeros is kept between calls, so a payload may be fed in pieces and a
// sequence that crosses two of them is still escaped.
void EmulationPrevention::append(std::span<const std::uint8_t> bytes, ByteVector& out) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  while (p < end) {
    if (zeros_ == 0) {
      // Runs without a zero byte are copied whole: escapes only ever follow zeros.
      const void* zero = std::memchr(p, 0, static_cast<size_t>(end - p));
      const std::uint8_t* stop = zero ? static_cast<const std::uint8_t*>(zero) : end;
      out.insert(out.end(), p, stop);
      p = stop;
      if (p == end) break;
    }
    std::uint8_t b = *p++;
    // 00 00 01 becomes 00 00 03 01, so the payload cannot imitate a start code. The byte after the
    // escape starts a new count.
    if (zeros_ >= 2 && b <= 3) {
      out.push_back(3);
      zeros_ = 0;
    }
    out.push_back(b);
    zeros_ = b == 0 ? zeros_ + 1 : 0;
  }
}

ByteVector add_emulation_prevention(std::span<const std::uint8_t> bytes) {
  ByteVector out;
  out.reserve(bytes.size() + bytes.size() / 64 + 8);
  EmulationPrevention().append(bytes, out);
  return out;
}

// Takes one unit with its header byte but no start code. Whatever is not an SPS, cannot be read or
// needs no change comes back as an exact copy.
ByteVector rewrite_sps_vui(std::span<const std::uint8_t> nal) {
  ByteVector unchanged(nal.begin(), nal.end());
  if (nal.size() <= 1 || (nal[0] & 0x1f) != 7) return unchanged;
  auto rbsp = remove_emulation_prevention(nal.subspan(1));
  SpsReader r(rbsp);
  auto head = parse_sps_up_to_vui(r);
  if (!head) return unchanged;
  SpsWriter w;
  {
    // Everything before vui_parameters_present_flag, unchanged.
    SpsReader copy(rbsp);
    // The reader is already past the flag, so one bit less is copied; the flag is then written as
    // 1 in any case.
    size_t before_flag = r.position() - 1;
    while (copy.position() < before_flag) {
      unsigned n = static_cast<unsigned>(std::min<size_t>(32, before_flag - copy.position()));
      w.copy_bits(copy, n);
    }
  }
  w.bits(1, 1);
  bool changed = false;
  if (head->vui) {
    if (w.copy_bits(r, 1)) {
      // 255 is the extended aspect ratio, followed by a 16-bit width and height.
      if (w.copy_bits(r, 8) == 255) w.copy_bits(r, 32);
    }
    if (w.copy_bits(r, 1)) w.copy_bits(r, 1);
    if (w.copy_bits(r, 1)) {
      w.copy_bits(r, 4);
      if (w.copy_bits(r, 1)) w.copy_bits(r, 24);
    }
    if (w.copy_bits(r, 1)) {
      w.copy_golomb(r);
      w.copy_golomb(r);
    }
    if (w.copy_bits(r, 1)) {
      w.copy_bits(r, 32);
      w.copy_bits(r, 32);
      w.copy_bits(r, 1);
    }
    bool nal_hrd = w.copy_bits(r, 1);
    if (nal_hrd) copy_hrd(r, w);
    bool vcl_hrd = w.copy_bits(r, 1);
    if (vcl_hrd) copy_hrd(r, w);
    // This flag is present only if at least one of the two HRD blocks is.
    if (nal_hrd || vcl_hrd) w.copy_bits(r, 1);
    w.copy_bits(r, 1);
    // Read but not copied, because the output always has the restriction.
    bool restriction = r.bits(1) == 1;
    w.bits(1, 1);
    if (restriction) {
      w.copy_bits(r, 1);
      for (int i = 0; i < 4; ++i) w.copy_golomb(r);
      std::uint32_t reorder = r.golomb();
      std::uint32_t buffering = r.golomb();
      w.golomb(0);
      w.golomb(head->max_num_ref_frames);
      // Zero reordering and a buffer within the reference count already do the job, so such an SPS
      // stays byte for byte as it was.
      changed = reorder != 0 || buffering > head->max_num_ref_frames;
    } else {
      bitstream_restriction(w, head->max_num_ref_frames);
      changed = true;
    }
  } else {
    // Eight zero bits switch off all the optional VUI parts before the restriction flag.
    w.bits(0, 8);
    w.bits(1, 1);
    bitstream_restriction(w, head->max_num_ref_frames);
    changed = true;
  }
  if (r.failed() || !changed) return unchanged;
  // The trailing bits of the incoming SPS: first up to a byte boundary, then the rest.
  if (size_t misaligned = r.position() % 8; misaligned != 0) w.copy_bits(r, static_cast<unsigned>(8 - misaligned));
  while (r.bits_left() > 0) w.copy_bits(r, static_cast<unsigned>(std::min<size_t>(32, r.bits_left())));
  ByteVector out;
  out.push_back(nal[0]);
  auto escaped = add_emulation_prevention(w.bytes());
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

// Accepts three-byte and four-byte start codes and writes four-byte ones. Input with no start code
// is taken as a single unit; bytes before the first one are dropped.
ByteVector normalize_h264(std::span<const std::uint8_t> au) {
  ByteVector out;
  out.reserve(au.size());
  auto find_start = [&](size_t from) -> size_t {
    size_t i = from;
    while (i + 2 < au.size()) {
      const void* zero = std::memchr(au.data() + i, 0, au.size() - 2 - i);
      if (!zero) break;
      i = static_cast<size_t>(static_cast<const std::uint8_t*>(zero) - au.data());
      if (au[i + 1] == 0 && au[i + 2] == 1) return i;
      ++i;
    }
    return au.size();
  };
  size_t first = find_start(0);
  if (first == au.size()) {
    append_unit(out, au);
    return out;
  }
  size_t begin = first + 3;
  // begin may equal the size when the input ends in a start code; the empty unit is then skipped
  // by append_unit.
  while (begin <= au.size()) {
    size_t next = find_start(begin);
    size_t end = next;
    // A zero just before 00 00 01 belongs to a four-byte start code, not to the unit: in 00 00 01
    // 67 AA 00 00 00 01 the unit is 67 AA.
    if (next < au.size() && next > begin && au[next - 1] == 0) end = next - 1;
    append_unit(out, au.subspan(begin, end - begin));
    if (next >= au.size()) break;
    begin = next + 3;
  }
  return out;
}

}  // namespace quelby::publisher
