/*
 * Gives access to physical registers by address: the unit maps /dev/mem, the PC hands out zeroed
 * pages kept for the life of the process. Both round the address down to a page and return a
 * pointer moved forward by the remainder.
 */
#include "platform/device/memmap.h"

#include <cstdlib>
#include <map>
#include <mutex>

#ifdef ENCODERD_ON_UNIT
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

const uint32_t page_size = 4096;

std::mutex pages_mutex;
// Stand-in pages by physical page address; never freed, as a mapping lives
// for the process.
std::map<uint32_t, uint32_t*> pages;
bool failing = false;

} // namespace

void memmap_fail_for_test(bool fail)
{
    std::lock_guard<std::mutex> lock(pages_mutex);
    failing = fail;
}

#ifdef ENCODERD_ON_UNIT

void* memmap(uint32_t phys_addr, uint32_t size)
{
    int fd = open("/dev/mem", O_RDWR | O_SYNC);
    if (fd < 0)
        return nullptr;
    uint32_t base = phys_addr & ~(page_size - 1);
    uint32_t offset = phys_addr - base;
    // mmap needs a page-aligned file offset: address 0x20150010 gives base 0x20150000 and offset
    // 0x10, and the length grows by that offset to reach the range's end. The mapping outlives the
    // descriptor.
    void* p = mmap(nullptr, size + offset, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p) + offset;
}

#else

void* memmap(uint32_t phys_addr, uint32_t size)
{
    std::lock_guard<std::mutex> lock(pages_mutex);
    uint32_t base = phys_addr & ~(page_size - 1);
    uint32_t offset = phys_addr - base;
    // A range must stay within one page: offset 4080 with size 32 is refused.
    if (failing || offset + size > page_size)
        return nullptr;
    auto& page = pages[base];
    if (!page)
        page = static_cast<uint32_t*>(calloc(page_size / 4, 4));
    return reinterpret_cast<uint8_t*>(page) + offset;
}

#endif

uint32_t memmap_read32(uint32_t phys_addr)
{
    std::lock_guard<std::mutex> lock(pages_mutex);
    auto it = pages.find(phys_addr & ~(page_size - 1));
    if (it == pages.end())
        return 0;
    return *reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uint8_t*>(it->second) + (phys_addr & (page_size - 1)));
}
