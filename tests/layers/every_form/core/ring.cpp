#include <core/ring.h>
#include "../core/queue.h"
