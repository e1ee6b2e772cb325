#include "gui/tray_service.h"
