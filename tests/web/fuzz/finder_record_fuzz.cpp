// libFuzzer target: arbitrary bytes as LAN finder records: the words read back
// as written, and every address the soundness rule lets through is a host of its
// gateway's subnet.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "web/finder_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Shorter inputs fill the record's first bytes; the rest stays zero.
    finder_record record;
    memcpy(record.bytes.data(), data, size < finder_record_size ? size : finder_record_size);
    for (size_t offset = 0; offset + 4 <= finder_record_size; offset += 4) {
        finder_record copy;
        copy.set_word(offset, record.word(offset));
        if (memcmp(&copy.bytes[offset], &record.bytes[offset], 4) != 0)
            __builtin_trap();
    }
    uint32_t ip = record.word(24), mask = record.word(28), gateway = record.word(32);
    if (finder_address_sound(ip, mask, gateway)) {
        uint32_t hosts = ~mask;
        if ((ip & mask) != (gateway & mask) || ip == gateway || (ip & hosts) == 0 || (ip & hosts) == hosts ||
            (hosts & (hosts + 1)) != 0 || (ip >> 24) >= 224 || (ip >> 24) == 0 || (ip >> 24) == 127)
            __builtin_trap();
    }
    return 0;
}
