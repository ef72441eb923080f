// Standard error pointed at the null device and back, as a program build does it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

#include "platform/stream.h"
#include "stderr_capture.h"

namespace {

using program_cache_test::CapturedStandardError;

// The outer capture must be active first, since every later expectation reads its file. Text
// written while the inner redirect is alive must not reach that file, whether it goes through the
// C stream or through std::cerr.
TEST(StandardErrorRedirect, SilencesTheDescriptorAndLeavesTheStreamUsable) {
    CapturedStandardError capture;
    ASSERT_TRUE(capture.active());
    std::fputs("before\n", stderr);
    {
        platform::StandardErrorRedirect silenced;
        ASSERT_TRUE(silenced.active());
        std::fputs("hidden\n", stderr);
        std::cerr << "hidden too\n";
    }
    std::fputs("after\n", stderr);
    // std::cerr is used again after the redirect ends to show that the stream still writes to the
    // captured descriptor.
    std::cerr << "through cerr\n";
    {
        platform::StandardErrorRedirect silenced;
        silenced.restore();  // ended early: the destructor must not restore a second time
        EXPECT_FALSE(silenced.active());
        std::fputs("restored early\n", stderr);
    }
    std::fputs("last\n", stderr);
    EXPECT_EQ(capture.finish(), "before\nafter\nthrough cerr\nrestored early\nlast\n");
}

// Each case makes the redirect fail in its own way. A failed redirect must leave the capture's
// descriptor alone, so text written both during and after its scope still reaches the capture
// file.
TEST(StandardErrorRedirect, NothingIsRedirectedWhenItCannotBeSetUp) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* path;
    };
    const Case cases[] = {
        {"descriptor not duplicable", [] { platform::fail_next_standard_error_duplications(1); },
         nullptr},
        {"target not openable", [] {}, "/no/such/folder/for/tessyl/standard-error.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedStandardError capture;
        ASSERT_TRUE(capture.active());
        {
            // This runs after the capture is built, so the forced duplication failure hits the
            // redirect under test and not the capture.
            c.arrange();
            // In the first case the path is null, which is the same target the default-constructed
            // redirects in the test above use.
            platform::StandardErrorRedirect attempt(c.path);
            EXPECT_FALSE(attempt.active());
            std::fputs("still shown\n", stderr);
        }
        std::fputs("and after\n", stderr);
        EXPECT_EQ(capture.finish(), "still shown\nand after\n");
    }
}

}  // namespace
