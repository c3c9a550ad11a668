// Allowed: only lower layers and itself.
#include "platform/os/shell.h"
#include "core/settings.h"
#include <vector>
