/*
 * Tests match_route, which maps a method and a request target to a route with its raw id, to a
 * 404, or to a 405 carrying the path's Allow list. A helper flattens that three-way result into
 * one string so each table row is a single comparison. The rows cover the query being ignored,
 * absolute-form targets, exact and case-sensitive paths, and methods per path.
 */
#include <gtest/gtest.h>

#include <string>

#include "zyq/api/router.hpp"

namespace zyq::api {
namespace {

// "route:<n>:<id>", "404" or "405:<Allow>".
std::string outcome(Method m, std::string_view target) {
    // NotFound becomes "404", MethodNotAllowed becomes "405:" plus its allow text, and Matched
    // becomes "route:" with the enum's integer and the id as it stood in the path, still
    // percent-encoded, such as "a%2Fb".
    const auto r = match_route(m, target);
    if (std::holds_alternative<NotFound>(r)) return "404";
    if (const auto* no = std::get_if<MethodNotAllowed>(&r)) return "405:" + std::string(no->allow);
    const auto& hit = std::get<Matched>(r);
    return "route:" + std::to_string(static_cast<int>(hit.route)) + ":" + std::string(hit.raw_id);
}

// Builds the string outcome() yields for a match, so rows can name a Route instead of its integer.
std::string route(Route r, std::string_view id = {}) {
    return "route:" + std::to_string(static_cast<int>(r)) + ":" + std::string(id);
}

// A path must match exactly: case-sensitive, no trailing slash, no empty id segment and no
// decoding of escapes, so "%68ealth" is not "health". An absolute-form target is routed by its
// path and needs an http scheme in any case. A target with no path there counts as "/", even with
// a query.
TEST(Router, MatchesMethodsAndPaths) {
    struct Case {
        Method method;
        std::string_view target;
        std::string expected;
    };
    const Case cases[] = {
        {Method::Get, "/", route(Route::Dashboard)},
        {Method::Head, "/", route(Route::Dashboard)},
        {Method::Get, "/api/v1/health", route(Route::Health)},
        {Method::Head, "/api/v1/health", route(Route::Health)},
        {Method::Get, "/api/v1/downloads", route(Route::List)},
        {Method::Head, "/api/v1/downloads", route(Route::List)},
        {Method::Post, "/api/v1/downloads", route(Route::Add)},
        {Method::Post, "/api/v1/downloads/7/pause", route(Route::Pause, "7")},
        {Method::Post, "/api/v1/downloads/a%2Fb/resume", route(Route::Resume, "a%2Fb")},
        {Method::Delete, "/api/v1/downloads/x%20y", route(Route::Cancel, "x%20y")},
        // The query plays no part.
        {Method::Get, "/api/v1/health?verbose=1", route(Route::Health)},
        {Method::Post, "/api/v1/downloads/7/pause?x=/y", route(Route::Pause, "7")},
        {Method::Get, "/?", route(Route::Dashboard)},
        // An absolute-form target is routed by its path.
        {Method::Get, "http://127.0.0.1:7890/api/v1/health", route(Route::Health)},
        {Method::Post, "HTTP://localhost/api/v1/downloads/7/pause?x=1", route(Route::Pause, "7")},
        {Method::Get, "http://127.0.0.1:7890", route(Route::Dashboard)},
        {Method::Get, "http://127.0.0.1:7890?x=/api/v1/health", route(Route::Dashboard)},
        {Method::Get, "ftp://127.0.0.1/api/v1/health", "404"},
        // 405 with the path's methods.
        {Method::Post, "/", "405:GET,HEAD"},
        {Method::Options, "/", "405:GET,HEAD"},
        {Method::Delete, "/api/v1/health", "405:GET,HEAD"},
        {Method::Put, "/api/v1/downloads", "405:GET,HEAD,POST"},
        {Method::Delete, "/api/v1/downloads", "405:GET,HEAD,POST"},
        {Method::Get, "/api/v1/downloads/7", "405:DELETE"},
        {Method::Head, "/api/v1/downloads/7", "405:DELETE"},
        {Method::Post, "/api/v1/downloads/7", "405:DELETE"},
        {Method::Get, "/api/v1/downloads/7/pause", "405:POST"},
        {Method::Delete, "/api/v1/downloads/7/resume", "405:POST"},
        {Method::Other, "/api/v1/downloads/7/resume", "405:POST"},
        // No such path.
        {Method::Get, "/api/v1/health/", "404"},
        {Method::Get, "/API/v1/health", "404"},
        {Method::Get, "/index.html", "404"},
        {Method::Get, "", "404"},
        {Method::Post, "/api/v1/downloads/", "404"},
        {Method::Post, "/api/v1/downloads//pause", "404"},
        {Method::Post, "/api/v1/downloads/7/pause/", "404"},
        {Method::Post, "/api/v1/downloads/7/stop", "404"},
        {Method::Post, "/api/v1/downloadsx", "404"},
        {Method::Get, "/api/v1/%68ealth", "404"},
    };
    // The target is streamed so a failing row names itself.
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.method, c.target), c.expected) << c.target;
    }
}

}  // namespace
}  // namespace zyq::api
