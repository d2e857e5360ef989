/*
 * Checks how format_error_chain renders an ErrorChain of a head text and a list of cause texts,
 * and how wrapped_by moves the old head to the front of the causes under a new head.
 */
#include "zyq/common/error_chain.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorChain, PrintsTextAloneWithoutCauses) {
    EXPECT_EQ(zyq::format_error_chain(zyq::ErrorChain::message("download paused")), "download paused");
}

TEST(ErrorChain, SingleCauseIsIndentedAndUnnumbered) {
    zyq::ErrorChain c("A", {"B"});
    EXPECT_EQ(zyq::format_error_chain(c), "A\n\nCaused by:\n    B");
}

TEST(ErrorChain, SeveralCausesAreNumberedRightAligned) {
    zyq::ErrorChain c("A", {"B", "C"});
    EXPECT_EQ(zyq::format_error_chain(c), "A\n\nCaused by:\n    0: B\n    1: C");
    std::vector<std::string> many(12, "x");
    auto text = zyq::format_error_chain(zyq::ErrorChain("A", many));
    // Indexes are right-aligned to the widest one, so with twelve causes "11: " takes one of the
    // four indent spaces: three spaces, then the index.
    EXPECT_NE(text.find("\n   11: x"), std::string::npos);
}

TEST(ErrorChain, MultiLineCausesKeepTheirIndent) {
    EXPECT_EQ(zyq::format_error_chain(zyq::ErrorChain("A", {"l1\nl2"})), "A\n\nCaused by:\n    l1\n    l2");
    // Continuation lines of a numbered cause line up under the text after "0: ", seven spaces in.
    EXPECT_EQ(zyq::format_error_chain(zyq::ErrorChain("A", {"l1\nl2", "C"})),
              "A\n\nCaused by:\n    0: l1\n       l2\n    1: C");
}

TEST(ErrorChain, WrappedByPutsTheOldHeadFirstAmongCauses) {
    auto c = zyq::ErrorChain("inner", {"root"}).wrapped_by("outer");
    EXPECT_EQ(c.text(), "outer");
    EXPECT_EQ(c.causes(), (std::vector<std::string>{"inner", "root"}));
}

}  // namespace
