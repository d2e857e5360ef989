// One watch tick against the fake application, with a log filter that admits DEBUG.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "zyq/tray/tray.hpp"
#include "zyq/common/log.hpp"
#include "zyq/test/fake_app.hpp"

namespace zyq::tray {
namespace {

using test::FakeApp;

// The captured lines without their time stamps.
std::string without_times(const std::string& text) {
    // Drops everything up to and including the first space on each line, so "T1 DEBUG a" becomes
    // "DEBUG a"; every line, even a last one without a newline, ends in "\n".
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const auto line = text.substr(start, end - start);
        const auto space = line.find(' ');
        out += (space == std::string::npos ? line : line.substr(space + 1)) + "\n";
        start = end + 1;
    }
    return out;
}

// Three answers are queued for three ticks in order: AppStatus becomes the only logged line, the
// Error answer and the at-once close leave nothing, yet each tick still sent one Status request.
TEST(StatusTick, AppStatusBecomesOneDebugEventOtherAnswersNone) {
    FakeApp app;
    ::setenv("XDG_RUNTIME_DIR", app.runtime_dir().c_str(), 1);
    app.push(FakeApp::line(R"({"AppStatus":{"version":"9.9","active":2,"queued":5,"total_speed_bps":0}})"));
    app.push(FakeApp::line(R"({"Error":"busy"})"));
    app.push(FakeApp::close_at_once());
    // The capture starts after the pushes and admits DEBUG, which the program's own "zyq=info"
    // filter would drop.
    log::Capture capture("zyq=debug");
    status_tick();
    status_tick();
    status_tick();
    EXPECT_EQ(without_times(capture.text()), "DEBUG zyq_tray: ZYQ status active=2 queued=5 total_speed_bps=0\n");
    EXPECT_EQ(app.requests(), std::vector<std::string>(3, "\"Status\"\n"));
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace zyq::tray
