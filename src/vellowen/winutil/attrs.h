// The Windows file attributes that matter to a backup: cloud placeholders whose content is not on
// this computer (skipped, so a walk never downloads a whole cloud drive), reparse points (never
// entered nor copied) and the hidden mark of the destination's control folder. The bits are read
// and written through the given FileSystem. None of these functions reports a failure: a path that
// cannot be read has attribute bits 0.
#pragma once

#include <cstdint>
#include <filesystem>

#include "vellowen/file_system.h"

namespace vellowen::winutil {

namespace fs = std::filesystem;

// The standard Win32 values. <windows.h> defines the same names as macros of the same values, so
// each is declared only where no macro stands in for it; refer to them unqualified.
#ifndef FILE_ATTRIBUTE_HIDDEN
inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
#endif
#ifndef FILE_ATTRIBUTE_REPARSE_POINT
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
#endif
#ifndef FILE_ATTRIBUTE_OFFLINE
inline constexpr std::uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
#endif
#ifndef FILE_ATTRIBUTE_RECALL_ON_OPEN
inline constexpr std::uint32_t FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x40000;
#endif
#ifndef FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS
inline constexpr std::uint32_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;
#endif
#ifndef INVALID_FILE_ATTRIBUTES
inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
#endif
// Any of these bits: the content lives in the cloud and opening the file would download it.
inline constexpr std::uint32_t DEHYDRATED_MASK = static_cast<std::uint32_t>(
    FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_RECALL_ON_OPEN | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);

// The raw attribute bits of the path (Windows); 0 when they cannot be had, and always 0 elsewhere.
std::uint32_t get_attributes(FileSystem& fsys, const fs::path& path);

// Whether the file is a cloud placeholder whose content is not on this computer. status, when
// given and carrying attribute bits (a walk's own status of the entry), is used instead of a
// system call. Always false on systems without attribute bits.
bool is_dehydrated(FileSystem& fsys, const fs::path& path, const sysio::FileInfo* status = nullptr);

// Whether the entry is a junction, symbolic link or other reparse point that names another entry,
// which a walk must neither enter nor copy. With a status carrying attribute bits: the reparse bit
// together with the file system's kind of the entry (Kind::symlink for a reparse point naming
// another entry), so a cloud placeholder, which carries the reparse bit whether its content is
// here or not, is an ordinary file; with a status carrying none (other systems): whether the status
// (taken without following links) describes a symbolic link; without a status: the same for the
// entry's own status on Windows (false when it cannot be read), always false on other systems.
bool is_reparse_point(FileSystem& fsys, const fs::path& path, const sysio::FileInfo* status = nullptr);
// The same, told from a status already read.
bool is_reparse_point(const sysio::FileInfo& status);

// Adds the hidden attribute to the path, keeping its other attributes (Windows). A failure is
// ignored; elsewhere it does nothing.
void hide(FileSystem& fsys, const fs::path& path);

}  // namespace vellowen::winutil
