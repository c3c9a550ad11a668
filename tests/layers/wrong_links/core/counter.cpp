// Counts n down to 0 through core_ring, then returns media_frames().
extern "C" int media_frames();
extern "C" int core_ring(int n);
extern "C" int core_counter(int n) { return n ? core_ring(n - 1) : media_frames(); }
