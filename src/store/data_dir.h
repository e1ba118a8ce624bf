// The private data directory and its key files. Everything the service keeps lives
// in one directory of mode 700, owned by the service's effective user and marked as
// ours by the file .corvantis-local-dir; key files hold 64 lower-case hex characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace cv {

inline constexpr const char* kDataDirMarker = ".corvantis-local-dir";
inline constexpr std::string_view kDataDirMarkerText = "Corvantis Local\n";

inline constexpr const char* kDataDirNotAbsoluteMessage = "The data directory must be absolute";
inline constexpr const char* kNoHomeMessage = "Cannot locate your home directory";
inline constexpr const char* kForeignDirMessage =
    "Choose a new directory dedicated to Corvantis. The selected directory contains other files.";
inline constexpr const char* kNotPrivateDirMessage =
    "Use a private directory owned by the service account";
inline constexpr const char* kInvalidKeyMessage =
    "Invalid service credential. Restore the data directory from backup.";

// The data directory when none is given: CORVANTIS_LOCAL_DATA when set (it must be
// absolute and is used unchanged), else the per-user application-data directory.
// On macOS that is ~/Library/Application Support/dev.Corvantis.Corvantis-Local; on
// Linux it is $XDG_DATA_HOME/corvantis-local (or ~/.local/share/corvantis-local
// when XDG_DATA_HOME is unset or relative), the application name lower-cased with
// its space turned into "-", as the systemd unit name corvantis-local.service is.
Result<std::string> default_data_dir();

// Makes `dir` a private directory of the system or refuses it: a directory holding
// other files without our marker is refused, missing parents are created with mode
// 700, the directory must be a real directory (no symbolic link) owned by the
// effective user, its mode is set to 700 every time and the marker is added once.
// The ownership check and the mode change act on one descriptor opened with
// O_NOFOLLOW, so a path swapped in between cannot redirect them.
Status prepare_data_dir(const std::string& dir);

// Creates a file that must not exist yet (create-new, write-only, mode 600), writes
// all bytes, fsyncs and closes it. A partial write leaves the file behind.
Status write_new_private_file(const std::string& path, std::string_view bytes);

// The 64-hex-character key held in `file_name` inside `data_dir`, created with a
// fresh random_hex_token when missing. Creation is crash-safe: the key is written and
// fsynced under a temporary name and then linked to its final name (which fails if
// the file appeared meanwhile), so a crash never leaves an empty or short key file.
// Anything but exactly 64 hex digits (either case) is kInvalidKeyMessage.
Result<std::string> load_or_create_key_file(const std::string& data_dir,
                                            const std::string& file_name);

// Reads an existing key file without creating it (kInvalidKeyMessage when its
// content is not a key; the system's error when it cannot be read).
Result<std::string> read_key_file(const std::string& data_dir, const std::string& file_name);

// The user's home directory: HOME when set and non-empty, else the password
// database's entry for the effective user; "" when neither is known.
std::string user_home_directory();

// Unix seconds from the system clock; 0 when the clock is before 1970.
int64_t unix_now();

}  // namespace cv
