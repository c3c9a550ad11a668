#include "../media/pipeline.h"
#include <vector>
