// The nonce counts of HTTP Digest answers: for each nonce in use, the highest
// nonce count (nc) accepted so far, so that an answer is taken once and a
// recorded request cannot be played again. Bounded: expired nonces leave, and
// when the table is full the oldest nonce is forgotten and refused from then on
// (its client retries with a fresh nonce).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

const size_t digest_nonce_table_size = 512;

class digest_nonce_table {
public:
    // Records nc for the nonce with this serial (issued at issued_s, seconds of
    // the same clock as now_s). False when nc does not rise above the count
    // already accepted for it, or when the nonce was forgotten.
    bool advance(uint32_t serial, int64_t issued_s, uint32_t nc, int64_t now_s, int64_t lifetime_s);
    size_t size();

private:
    struct entry {
        int64_t issued_s;
        uint32_t nc;
    };
    std::mutex mutex_;
    std::map<uint32_t, entry> entries_;  // by serial, that is in issue order
    // Serials below this one that are not in the table were forgotten.
    uint32_t forgotten_below_ = 0;
};
