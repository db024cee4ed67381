// A machine per test: the fixture's machine boots before the test body and is torn down, with
// its leak checks, after it. A fixture that needs a time scale passes it up.
#pragma once

#include <gtest/gtest.h>

#include "machine/machine.h"

class machine_test : public testing::Test {
 protected:
  explicit machine_test(unsigned int time_scale = 0) : m(time_scale) {}
  machine m;
};
