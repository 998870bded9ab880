// Addresses as they may be written to a log: the password of an address's user part replaced by "***".
#pragma once

#include <string>
#include <string_view>

namespace tovik::core {

// The address with the password of its user part ("user:password@") replaced by "***":
// "http://u:***@host:3128". The user part ends at the last "@" of the address, so that a password holding a raw
// "/", "?", "#" or "@" is hidden whole; only an address whose text up to its first "/", "?" or "#" is a plain
// host with an optional port (as in "http://proxy:8080/?next=a:b@c") is taken to have no user part. A user part
// without ":" (a user name only), and any text without "@", is given back as it is. The scheme ("http://") may
// be missing: then the user part starts at the beginning.
std::string redact_url_password(std::string_view url);

}  // namespace tovik::core
