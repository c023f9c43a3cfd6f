#pragma once
// The registered domain of a host name (the part a registrant holds: "example.co.uk" of
// "www.example.co.uk"), from the Public Suffix List through libpsl, as CAs count their
// per-domain limits.
#include <string>
#include <string_view>

namespace certnook::acme {

// Lowercased; "*." and a trailing dot dropped. A name with no registrable domain (a public
// suffix itself, an IP address, a single label such as "localhost") is its own.
std::string registered_domain(std::string_view host);

}  // namespace certnook::acme
