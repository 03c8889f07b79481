// Feeds arbitrary bytes to the configuration reader: every input must end as a Config or a
// ConfigError, never a crash, a hang or another exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vellowen/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const vellowen::Config config = vellowen::parse(bytes, "/fuzz/config.json");
    // What loads must also write and read back to the same value.
    const auto again = vellowen::parse(vellowen::config_text(config), "/fuzz/config.json");
    if (!(again == config)) __builtin_trap();
  } catch (const vellowen::ConfigError&) {
  }
  return 0;
}
