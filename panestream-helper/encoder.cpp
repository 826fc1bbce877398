#include "panestream-helper/encoder.hpp"
#include "platform/bounded_log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <limits>

namespace quelby::panestream {
namespace {

constexpr std::uint32_t max_frame_rate = 60;
constexpr std::int64_t longest_unit_gap_ns = 10'000'000'000;
constexpr std::int64_t ns_per_media_tick = 100;
// A transform that keeps handing out outputs without ever asking for input is broken; stop
// draining it rather than loop for ever.
constexpr int drain_step_limit = 4096;

void report_refused_setting(std::string_view setting, const std::string& error) {
  std::cerr << "panestream-helper: encoder setting " << platform::outside_text(setting)
            << " refused: " << platform::outside_text(error) << '\n'
            << std::flush;
}

std::int64_t ticks_to_ns(std::int64_t time) {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(std::max<std::int64_t>(time, 0), ns_per_media_tick, &ns)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return ns;
}

}  // namespace

std::uint32_t effective_frame_rate(std::uint32_t requested) {
  return requested == 0 ? 1 : std::min(requested, max_frame_rate);
}

std::uint32_t key_frame_interval(std::uint32_t requested_frame_rate) {
  return 2 * effective_frame_rate(requested_frame_rate);
}

std::int64_t frame_duration(std::uint32_t requested_frame_rate) {
  return media_ticks_per_second / effective_frame_rate(requested_frame_rate);
}

H264Encoder make_h264_encoder(std::unique_ptr<H264Transform> transform, std::uint32_t requested_frame_rate) {
  H264Encoder encoder;
  if (auto headers = transform->creation_headers()) remember_parameter_sets(encoder.parameter_sets, *headers);
  encoder.transform = std::move(transform);
  encoder.frame_duration = frame_duration(requested_frame_rate);
  return encoder;
}

std::expected<std::vector<EncodedUnit>, std::string> drain_encoder_output(H264Encoder& encoder) {
  std::vector<EncodedUnit> units;
  for (int step = 0; step < drain_step_limit; ++step) {
    auto output = encoder.transform->process_output();
    if (!output) return std::unexpected(output.error());
    switch (output->status) {
      case OutputStatus::need_more_input:
        return units;
      case OutputStatus::stream_change:
        // New parameter sets arrive in the stream itself; the store is not renewed here.
        if (auto changed = encoder.transform->use_first_available_output_type(); !changed) {
          return std::unexpected(changed.error());
        }
        continue;
      case OutputStatus::no_sample:
        continue;
      case OutputStatus::sample:
        break;
    }
    if (output->bytes.empty()) continue;
    AccessUnit unit = reframe_access_unit(encoder.parameter_sets, output->bytes);
    units.push_back(EncodedUnit{std::move(unit.bytes), output->time.value_or(0), output->clean_point || unit.idr});
  }
  return std::unexpected("the encoder does not stop handing out output");
}

std::expected<std::vector<EncodedUnit>, std::string> encode_frame(H264Encoder& encoder,
                                                                  std::span<const std::uint8_t> nv12,
                                                                  std::int64_t time, bool force_key) {
  if (force_key && encoder.transform->has_settings()) {
    if (auto forced = encoder.transform->force_key_frame(); !forced) report_refused_setting("force_key_frame", forced.error());
  }
  std::vector<EncodedUnit> units;
  auto accepted = encoder.transform->process_input(nv12, time, encoder.frame_duration);
  if (!accepted) return std::unexpected(accepted.error());
  if (*accepted == InputStatus::not_accepting) {
    auto drained = drain_encoder_output(encoder);
    if (!drained) return std::unexpected(drained.error());
    units = std::move(*drained);
    accepted = encoder.transform->process_input(nv12, time, encoder.frame_duration);
    if (!accepted) return std::unexpected(accepted.error());
    if (*accepted == InputStatus::not_accepting) return std::unexpected("the encoder does not accept input");
  }
  auto drained = drain_encoder_output(encoder);
  if (!drained) return std::unexpected(drained.error());
  std::move(drained->begin(), drained->end(), std::back_inserter(units));
  return units;
}

std::expected<void, std::string> encode_and_emit(EmitState& state, H264Encoder& encoder, std::int64_t input_time,
                                                 bool key_request, OutputChannel& out) {
  if (state.last_input_time && input_time <= *state.last_input_time &&
      *state.last_input_time < std::numeric_limits<std::int64_t>::max()) {
    input_time = *state.last_input_time + 1;
  }
  state.last_input_time = input_time;
  const bool force_key = !state.encoded_once || key_request;
  auto units = encode_frame(encoder, state.nv12, input_time, force_key);
  state.encoded_once = true;
  if (!units) return std::unexpected(units.error());
  for (const auto& unit : *units) {
    const std::int64_t pts_ns = ticks_to_ns(unit.time);
    std::int64_t duration_ns = 0;
    if (state.last_emitted_ns && pts_ns > *state.last_emitted_ns) {
      duration_ns = pts_ns - *state.last_emitted_ns;
      if (duration_ns > longest_unit_gap_ns) duration_ns = 0;
    }
    if (pts_ns > 0) state.last_emitted_ns = pts_ns;
    write_line_with_payload(out,
                            {{"type", "nal"},
                             {"key", unit.key},
                             {"len", unit.bytes.size()},
                             {"pts_ns", pts_ns},
                             {"duration_ns", duration_ns}},
                            unit.bytes);
  }
  return {};
}

}  // namespace quelby::panestream
