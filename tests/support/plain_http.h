// Plain http for the update check while a test's manifest server on the loopback interface, which
// has no certificate to show, is in use; only https again once the scope ends.
#pragma once

#include "vellowen/updates.h"

namespace vellowen::testing {

class PlainHttpScope {
 public:
  PlainHttpScope() { updates::allow_plain_http(true); }
  ~PlainHttpScope() { updates::allow_plain_http(false); }
  PlainHttpScope(const PlainHttpScope&) = delete;
  PlainHttpScope& operator=(const PlainHttpScope&) = delete;
};

}  // namespace vellowen::testing
