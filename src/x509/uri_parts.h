#pragma once
// The URL object of a subject-alternative-name URI: the text split into its parts the way the
// description format records them (path and fragment unescaped, raw forms kept only when
// their escaping is not the default one).
#include <string>
#include <string_view>

#include "base/result.h"

namespace certnook::x509 {

struct UriParts {
    std::string Scheme;
    std::string Opaque;
    bool HasUser = false;  // written as {} when set, else null
    std::string Host;
    std::string Path;
    std::string RawPath;
    bool OmitHost = false;
    bool ForceQuery = false;
    std::string RawQuery;
    std::string Fragment;
    std::string RawFragment;
};

Result<UriParts> parse_uri(std::string_view text);

}  // namespace certnook::x509
