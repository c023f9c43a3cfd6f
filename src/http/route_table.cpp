/*
 * Looks requests up by exact, case-sensitive path in kRoutes, and maps a route back to its path.
 */
#include "http/route_table.h"

namespace certnook::http {

RouteMatch match_route(std::string_view method, std::string_view path) {
    if (method != "GET") return {RouteMatch::kNotFound, Route::kRefresh, {}};
    for (const auto& r : kRoutes)
        if (path == r.path) return {RouteMatch::kHandler, r.route, {}};
    // Only one slash is dropped: "/api/v1/cert/" redirects to "/api/v1/cert", while
    // "/api/v1/cert//" is not found.
    if (!path.empty() && path.back() == '/') {
        std::string_view bare = path.substr(0, path.size() - 1);
        for (const auto& r : kRoutes)
            if (bare == r.path) return {RouteMatch::kRedirect, r.route, r.path};
    }
    // kRefresh is just a filler here, so check the kind before reading the route.
    return {RouteMatch::kNotFound, Route::kRefresh, {}};
}

const char* route_path(Route route) {
    for (const auto& r : kRoutes)
        if (r.route == route) return r.path;
    return "other";
}

}  // namespace certnook::http
