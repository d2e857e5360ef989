#pragma once
// The seven routes of the REST API, matched on the raw request target.
//
// Paths match exactly and case-sensitively (a trailing "/" is another path); the query plays no
// part. `{id}` is one path segment of at least one character, still percent-encoded here.
#include <string_view>
#include <variant>

namespace zyq::api {

enum class Route { Dashboard, Health, List, Add, Pause, Resume, Cancel };

// The HTTP methods the router tells apart; any other method is `Other`.
enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

struct Matched {
    Route route;
    std::string_view raw_id;  // the still-encoded id of the per-download routes, else empty
};
struct NotFound {};
struct MethodNotAllowed {
    std::string_view allow;  // the path's methods, such as "GET,HEAD,POST"
};

using RouteResult = std::variant<Matched, NotFound, MethodNotAllowed>;

// HEAD on a GET path gives the GET route.
RouteResult match_route(Method method, std::string_view target);

// The five routes under /api/v1/downloads (not the page or health).
constexpr bool is_download_route(Route route) { return route != Route::Dashboard && route != Route::Health; }

}  // namespace zyq::api
