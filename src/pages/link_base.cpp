/*
 * Picks the operator's public URL or, when that is only spaces, the caller's parts.
 */
#include "pages/link_base.h"

#include "common/trim.h"

namespace gabbleton {

std::string LinkBase(const ServerSettings& settings, std::string_view scheme,
                     std::string_view host, std::string_view port) {
  std::string_view publicUrl = TrimSpaces(settings.PublicURL);
  if (publicUrl.empty()) {
    std::string base(scheme);
    base.append(host).append(":").append(port);
    return base;
  }
  while (publicUrl.ends_with('/')) publicUrl.remove_suffix(1);
  // A setting of "/" ends up empty here, giving links such as "/Forum.X".
  return std::string(publicUrl);
}

}  // namespace gabbleton
