// Returns the constant 1 and calls nothing, which ends the chain.
extern "C" int netutil_helper() { return 1; }
