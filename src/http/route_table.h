#pragma once
// Which handler a request reaches: GET on one of the three paths; a GET for one of them with
// a "/" added is redirected; everything else (any other method, HEAD included) is 404.
#include <string_view>

namespace certnook::http {

enum class Route { kRefresh, kCert, kDomainList };

// Registration order, as the start-up lines show it.
struct RouteSpec {
    Route route;
    const char* path;
    const char* handler;
};
inline constexpr RouteSpec kRoutes[] = {
    {Route::kRefresh, "/api/v1/refresh", "certnook::http::ApiRoutes::refreshCert"},
    {Route::kCert, "/api/v1/cert", "certnook::http::ApiRoutes::getCert"},
    {Route::kDomainList, "/api/v1/domain/list", "certnook::http::ApiRoutes::domainList"},
};

struct RouteMatch {
    enum Kind { kHandler, kRedirect, kNotFound } kind;
    Route route = Route::kRefresh;  // kHandler
    std::string_view redirect_to;   // kRedirect: the path without its trailing "/"
};

RouteMatch match_route(std::string_view method, std::string_view path);

// The route's path, as the request counts label it.
const char* route_path(Route route);

}  // namespace certnook::http
