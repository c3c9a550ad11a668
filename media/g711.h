// G.711 A-law and mu-law encoding of each group's audio in 20-ms blocks.
#pragma once

// Builds the A-law and mu-law tables once at start-up.
void g711_init();
