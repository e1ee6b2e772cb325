#pragma once

// The desktop program on top of the application container. (Being written.)

namespace tw::gui {
}  // namespace tw::gui
