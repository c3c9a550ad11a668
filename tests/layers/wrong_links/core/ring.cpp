// Passes n back to core_counter unchanged, so the two recurse mutually.
extern "C" int core_counter(int n);
extern "C" int core_ring(int n) { return core_counter(n); }
