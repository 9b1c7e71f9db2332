// The pilot module's managed state. This build carries no simulator, so it holds nothing;
// it is placed so that the module's commands find it as they would in a build that does.
#pragma once

namespace velmo::pilot {

struct PilotState {};

}  // namespace velmo::pilot
