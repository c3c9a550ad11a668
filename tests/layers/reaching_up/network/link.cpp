// A network file that names its sibling.
#include "media/pipeline.h"
