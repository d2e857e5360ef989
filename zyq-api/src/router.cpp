/*
 * Maps a request's method and target to a route. path_of strips the query and any absolute-form
 * scheme and authority, routes_for finds which route each method reaches on that path and captures
 * the raw download id, and match_route picks one by method. An unknown path gives NotFound; a
 * known path with no route for the method gives MethodNotAllowed with that path's Allow text.
 */
#include "zyq/api/router.hpp"

#include <optional>

#include "zyq/common/text.hpp"

namespace zyq::api {
namespace {

constexpr std::string_view kDownloads = "/api/v1/downloads";

// The path's row of routes: which route each method reaches, and the Allow text.
struct PathRoutes {
    std::optional<Route> get;  // also answers HEAD
    std::optional<Route> post;
    std::optional<Route> del;
    std::string_view allow;
};

// raw_id points into `path`, so it is valid only as long as the target's storage. It is set only
// for paths of the form /api/v1/downloads/<id>.
std::optional<PathRoutes> routes_for(std::string_view path, std::string_view& raw_id) {
    if (path == "/") return PathRoutes{Route::Dashboard, {}, {}, "GET,HEAD"};
    if (path == "/api/v1/health") return PathRoutes{Route::Health, {}, {}, "GET,HEAD"};
    if (path == kDownloads) return PathRoutes{Route::List, Route::Add, {}, "GET,HEAD,POST"};
    // The prefix must be followed by '/', so "/api/v1/downloadsX" is not found.
    if (!path.starts_with(kDownloads) || path.size() == kDownloads.size() || path[kDownloads.size()] != '/') {
        return std::nullopt;
    }
    const std::string_view rest = path.substr(kDownloads.size() + 1);
    const auto slash = rest.find('/');
    const std::string_view id = rest.substr(0, slash);
    // "/api/v1/downloads/" and "/api/v1/downloads//pause" have an empty id and are not found.
    if (id.empty()) return std::nullopt;
    raw_id = id;
    if (slash == std::string_view::npos) return PathRoutes{{}, {}, Route::Cancel, "DELETE"};
    const std::string_view action = rest.substr(slash + 1);
    if (action == "pause") return PathRoutes{{}, Route::Pause, {}, "POST"};
    if (action == "resume") return PathRoutes{{}, Route::Resume, {}, "POST"};
    // An unknown action, or a trailing slash as in ".../abc/" (an empty action), is not found.
    return std::nullopt;
}

// The path of a target: origin-form as it is, absolute-form ("http://host:port/path") without
// its scheme and authority, where an empty path is "/". The query is dropped.
std::string_view path_of(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    const auto scheme_end = path.find("://");
    // A target that starts with '/' is used as it is, even if "://" appears later in it.
    if (path.starts_with('/') || scheme_end == std::string_view::npos) return path;
    const std::string_view scheme = path.substr(0, scheme_end);
    if (!text::ascii_iequals(scheme, "http") && !text::ascii_iequals(scheme, "https")) return path;
    const auto slash = path.find('/', scheme_end + 3);
    return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
}

}  // namespace

RouteResult match_route(Method method, std::string_view target) {
    const std::string_view path = path_of(target);
    std::string_view raw_id;
    const auto routes = routes_for(path, raw_id);
    if (!routes) return NotFound{};
    std::optional<Route> route;
    switch (method) {
    case Method::Get:
    case Method::Head: route = routes->get; break;
    case Method::Post: route = routes->post; break;
    case Method::Delete: route = routes->del; break;
    // Put, Patch, Options and Other reach no route on any path, so a known path answers them with
    // 405.
    default: break;
    }
    if (!route) return MethodNotAllowed{routes->allow};
    return Matched{*route, raw_id};
}

}  // namespace zyq::api
