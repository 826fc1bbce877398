// Facts about this machine and its signed-in user that the program asks the operating system for:
// the preferred interface languages, the host name, memory and disk space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace quelby::platform {

// The user's preferred interface languages as Windows language names ("pt-BR", "de-DE", "en"),
// most preferred first, without duplicates. Taken from the locale environment: the entries of
// LANGUAGE (a colon-separated list) first, then the first set one of LC_ALL, LC_MESSAGES, LANG.
// A C or POSIX locale names no language, and when it is the chosen locale LANGUAGE is ignored
// too, as the C library does. Entries that do not form a language name are skipped; nothing
// usable gives an empty list (never a failure).
std::vector<std::string> preferred_ui_languages();

// One locale value ("pt_BR.UTF-8", "de_DE@euro", "sr_RS@latin") as a Windows language name
// ("pt-BR", "de-DE", "sr-RS"), or "" for C, POSIX, empty or malformed values.
std::string language_name_from_locale(const std::string& locale);

// The machine's host name.
OsResult<std::string> host_name_from_system();

// The standard output of the `hostname` command found on the search path, run in the C locale
// (LC_ALL and LANG set to "C"); none when there is no such command, it cannot start or it fails.
// Only a command no other account can have put or changed is taken: relative folders of the
// search path, and names that others own or may write, are passed over.
// When the command found is the system's own host-name program, its answer (the machine's name
// and a line end) is given without starting it, since a status asks for it many times.
std::optional<std::string> hostname_command_output();

// Total physical memory in bytes.
OsResult<uint64_t> total_physical_memory();

// Bytes available to the caller on the volume that holds `path`.
OsResult<uint64_t> free_disk_space(const std::filesystem::path& path);

}  // namespace quelby::platform
