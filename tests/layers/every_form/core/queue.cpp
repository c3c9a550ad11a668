#include "core/queue.h"
#include "ring.h"
