#include "panestream-helper/annexb.hpp"

namespace quelby::panestream {
namespace {

constexpr std::uint8_t start_code[] = {0, 0, 0, 1};
// Room for the start codes and parameter sets that a unit gains over its sample.
constexpr std::size_t reframe_headroom = 64;

void append_nal(Bytes& out, std::span<const std::uint8_t> nal) {
  out.insert(out.end(), std::begin(start_code), std::end(start_code));
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annexb(std::span<const std::uint8_t> bytes) {
  std::vector<std::size_t> starts;  // first byte of each NAL unit
  std::size_t j = 0;
  while (j + 3 <= bytes.size()) {
    if (bytes[j] == 0 && bytes[j + 1] == 0 && bytes[j + 2] == 1) {
      starts.push_back(j + 3);
      j += 3;
    } else {
      ++j;
    }
  }
  std::vector<std::span<const std::uint8_t>> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = bytes.size();
    if (k + 1 < starts.size()) {
      end = starts[k + 1] - 3;
      while (end > starts[k] && bytes[end - 1] == 0) --end;
    }
    if (end > starts[k]) units.push_back(bytes.subspan(starts[k], end - starts[k]));
  }
  return units;
}

void remember_parameter_sets(ParameterSetStore& store, std::span<const std::uint8_t> bytes) {
  for (const auto nal : split_annexb(bytes)) {
    if (nal_type(nal) == nal_type_sps) store.sps = Bytes(nal.begin(), nal.end());
    if (nal_type(nal) == nal_type_pps) store.pps = Bytes(nal.begin(), nal.end());
  }
}

AccessUnit reframe_access_unit(ParameterSetStore& store, std::span<const std::uint8_t> sample) {
  remember_parameter_sets(store, sample);
  const auto units = split_annexb(sample);
  bool has_sps = false;
  AccessUnit unit;
  for (const auto nal : units) {
    unit.idr = unit.idr || nal_type(nal) == nal_type_idr;
    has_sps = has_sps || nal_type(nal) == nal_type_sps;
  }
  unit.bytes.reserve(sample.size() + reframe_headroom);
  if (unit.idr && !has_sps) {
    if (store.sps) append_nal(unit.bytes, *store.sps);
    if (store.pps) append_nal(unit.bytes, *store.pps);
  }
  for (const auto nal : units) append_nal(unit.bytes, nal);
  return unit;
}

}  // namespace quelby::panestream
