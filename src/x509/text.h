#pragma once
// Texts derived from certificate bytes: big integers in decimal, object identifiers with
// arcs of any size, IP addresses in their usual forms, and the domain-label check.
#include <string>
#include <string_view>

namespace certnook::x509 {

// A two's-complement INTEGER content as a signed decimal of any length.
std::string big_integer_text(std::string_view twos_complement);
// OBJECT IDENTIFIER content as dotted arcs, arcs of any size.
std::string oid_text(std::string_view content);
// 4 bytes dotted; 16 bytes as IPv6 text (dotted when IPv4-mapped); other lengths "".
std::string ip_text(std::string_view bytes);
// A literal IPv4 address (four decimal parts, no leading zeros) or IPv6 address (with "::"
// and a trailing IPv4 part allowed, no zone).
bool is_ip_text(std::string_view s);
// Every byte is ASCII.
bool is_ia5(std::string_view s);
// Labels of printable ASCII, none empty, not ending in "." (the empty text passes).
bool domain_labels_valid(std::string_view domain);

}  // namespace certnook::x509
