// strDup: a copy of a C string in memory allocated with new[] (free it with
// delete[]), shared by encoderd and libsurvsip.
#pragma once

// Null for a null text or when memory runs out.
char* strDup(const char* text);
