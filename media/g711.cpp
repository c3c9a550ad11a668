#include "media/g711.h"

void g711_init() {}
