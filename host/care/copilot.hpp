// The procedure copilot: the owner's requests about lessons and learned procedures passed to the
// host daemon and its answers handed back, the small always-on-top copilot window, and the
// narration of a lesson (spoken clips turned into text by this computer's local speech service).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/foundation/native_error.hpp"
#include "host/manifest/window_definition.hpp"
#include "host/records/supervisor_records.hpp"

namespace quelby::care {

using CopilotAnswer = std::expected<std::string, std::string>;

inline constexpr std::string_view copilot_window_label = "apprentice";
// The daemon answers the run status from memory; a pipe that stays silent this long is not coming.
inline constexpr std::chrono::milliseconds run_status_limit{30'000};

// 1 to 80 bytes of ASCII letters, digits, ':', '_' and '-'.
bool is_valid_lesson_id(std::string_view id);

CopilotAnswer apprentice_run_status();
CopilotAnswer apprentice_run_action(std::string_view run, std::string_view revision, std::string_view action);
CopilotAnswer apprentice_lessons();
CopilotAnswer apprentice_discard_lesson(std::string_view lesson_id);
CopilotAnswer apprentice_forget();

// What opening the copilot window needs of the application shell.
struct CopilotWindowShell {
  std::function<bool(const std::string& label)> has_window;
  std::function<std::expected<void, std::string>(const std::string& label)> show_window;
  std::function<std::expected<void, std::string>(const manifest::WindowDefinition&)> create_window;
};
manifest::WindowDefinition copilot_window_definition();
// Shows the window when it exists (nothing else about it changes), else creates it.
CopilotAnswer apprentice_open_overlay(const CopilotWindowShell& shell);

// ---- narration ---------------------------------------------------------------------------------

// The local recogniser: "http://127.0.0.1:" and the voice bundle's recogniser port (8798; a machine
// root under test may move it, see packs::voice_ports), and its transcription endpoint.
std::string local_asr_url();
std::string local_asr_transcriptions();
inline constexpr std::string_view narration_boundary = "quelby-apprentice-local-audio";
inline constexpr std::size_t max_clip_base64_bytes = 800'000;
inline constexpr std::size_t min_clip_bytes = 44;
inline constexpr std::size_t max_clip_bytes = 600'000;
inline constexpr std::size_t max_transcript_answer_bytes = 64'000;
inline constexpr std::size_t max_transcript_chars = 2'000;
inline constexpr std::chrono::seconds transcription_limit{30};

// What the narration reads of the voice runtime: its installation as far as narration cares (is
// it on, and does it belong to this computer's Cell), and the Cell's voice configuration.
struct VoiceInstallationFacts {
  bool enabled = false;
  bool matches_cell = false;
};
struct VoiceReaders {
  std::function<std::expected<records::CellSupervisorConfig, foundation::NativeError>()> load_supervisor_config;
  // None when the voice runtime is not installed (or its record cannot be read).
  std::function<std::optional<VoiceInstallationFacts>(const records::CellSupervisorConfig&)> read_installation;
  // The voice configuration document; none when the file does not exist; the error text otherwise.
  std::function<std::expected<std::optional<nlohmann::json>, std::string>(const records::CellSupervisorConfig&)>
      read_voice_config;
  // Unset members read the Cell supervisor's configuration and the voice runtime's own files.
  static VoiceReaders with_defaults(VoiceReaders given = {});
};

// Exactly local_asr_url() ("http://127.0.0.1:8798" on a real computer) as a JSON text.
bool is_local_asr_url(const nlohmann::json& value);
// The voice runtime's rule for model names.
bool is_valid_model_name(std::string_view name);
// The form-data body of one transcription request.
std::string narration_multipart_body(std::string_view model, std::string_view clip);

CopilotAnswer apprentice_narration(std::string_view lesson, std::string_view action);
CopilotAnswer apprentice_narration_clip(std::string_view lesson, std::string_view wav_base64,
                                        const VoiceReaders& readers = VoiceReaders::with_defaults());

}  // namespace quelby::care
