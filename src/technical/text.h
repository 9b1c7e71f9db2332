// The shared text rules now live in common/text.h; these names stay reachable under
// technical:: for the callers that still spell them so.
#pragma once

#include "common/text.h"

namespace velmo::technical {

using velmo::trim_unicode_space;
using velmo::utf8_lossy;

}  // namespace velmo::technical
