#pragma once

// The notification-area icon. (Being written.)

namespace tw::gui {
}  // namespace tw::gui
