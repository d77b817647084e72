/*
 * Compares label, scheme and host exactly; an address without a host fails.
 */
#include "src/shell/main_window.h"

namespace q0rv {

bool allowed_origin(std::string_view label, const fw::Url& url) {
    return label == kMainLabel && url.scheme == kAssetScheme && url.host && *url.host == kAssetHost;
}

} // namespace q0rv
