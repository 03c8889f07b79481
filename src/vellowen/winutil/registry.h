// The few registry operations the program needs, on keys below HKEY_CURRENT_USER (and, for reading
// where installed programs register, HKEY_LOCAL_MACHINE): reading a text value, listing subkeys, and
// setting or deleting the program's own sign-in value. Windows
// only; key and value names and data are UTF-8 here and UTF-16 at the system's edge. Nothing here
// throws: a key or value that cannot be read reads as absent.
#pragma once

#ifdef _WIN32

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellowen::winutil::registry {

// The text (REG_SZ or REG_EXPAND_SZ, unexpanded) of a value, without its terminating NUL; absent
// when the key or the value is missing, unreadable or of another type.
std::optional<std::string> read_string(std::string_view key, std::string_view name);

// The same, below HKEY_LOCAL_MACHINE (read only).
std::optional<std::string> read_machine_string(std::string_view key, std::string_view name);

// Whether the key opens for reading and holds a value of that name (of any type).
bool has_value(std::string_view key, std::string_view name);

// The names of the key's subkeys, by index from the first to the count the key reports; a subkey
// that can't be enumerated is left out; none when the key can't be opened.
std::vector<std::string> subkey_names(std::string_view key);

// Sets the value to the text as REG_SZ, creating the key when it is missing. True on success.
bool set_string(std::string_view key, std::string_view name, std::string_view data);

// Deletes the value. True on success and when the key or the value does not exist.
bool delete_value(std::string_view key, std::string_view name);

}  // namespace vellowen::winutil::registry

#endif  // _WIN32
