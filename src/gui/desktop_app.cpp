#include "gui/desktop_app.h"
