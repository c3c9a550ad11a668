#pragma once
#include "../core/queue.h"
