// The simulated dongle made ready for a test: for the test programs that use the simulator (they link its
// client library).
#pragma once
#include <gtest/gtest.h>

#include "zovsim_client.h"

namespace zt {

// Installed into the prefix when it is not there yet, with every child of an earlier test unplugged; the
// failure says which step did not work.
//     ASSERT_TRUE(zt::SimulatorReady());
inline ::testing::AssertionResult SimulatorReady() {
    if (zovsim::Ready()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the simulated dongle cannot be used: " << zovsim::LastError();
}

}  // namespace zt
