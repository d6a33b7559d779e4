/*
 * Checks that the actions armed on a Cleanups run in the reverse order of arming, and each at most
 * once. They run on run_all and again when the object is destroyed, including during exception
 * unwinding, and an action armed after run_all still runs when the scope ends.
 */
#include "platform/cleanups.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vorn::platform {
namespace {

TEST(Cleanups, RunLastArmedFirstAndEachOnce) {
    std::string order;
    Cleanups cleanups;
    cleanups.arm([&] { order += '1'; });
    cleanups.arm([&] { order += '2'; });
    cleanups.arm([&] { order += '3'; });
    cleanups.run_all();
    // A second run_all adds nothing, so each action runs once.
    cleanups.run_all();
    EXPECT_EQ(order, "321");
}

TEST(Cleanups, RunWhatIsArmedWhenAFaultUnwinds) {
    std::string order;
    try {
        Cleanups cleanups;
        cleanups.arm([&] { order += '1'; });
        cleanups.arm([&] { order += '2'; });
        // The throw destroys cleanups before the handler runs, so "21" comes before '!'.
        throw std::runtime_error("fault");
    } catch (const std::runtime_error&) {
        order += '!';
    }
    EXPECT_EQ(order, "21!");
}

TEST(Cleanups, ACleanupArmedWhileRunningIsNotLost) {
    std::string order;
    {
        Cleanups cleanups;
        cleanups.arm([&] { order += '1'; });
        cleanups.run_all();
        // This action is armed after run_all and runs only when cleanups is destroyed at the end
        // of the block.
        cleanups.arm([&] { order += '2'; });
    }
    EXPECT_EQ(order, "12");
}

}  // namespace
}  // namespace vorn::platform
